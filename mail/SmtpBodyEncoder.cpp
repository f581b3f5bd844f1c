#include "mail/SmtpBodyEncoder.h"

void SmtpBodyEncoder::EndLine(std::string& out) {
    out += "\r\n";
    lineStart_ = true;
    pendingCr_ = false;
}

void SmtpBodyEncoder::Encode(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size() + bytes.size() / 64 + 2);
    for (const char c : bytes) {
        // A NUL is no text of a message (RFC 5322 section 3.5), and a server
        // that drops NULs would read "\0." at a line's start as a dot line:
        // the data's end. None goes out, so every server reads one line.
        if (c == '\0') continue;
        if (pendingCr_) {
            EndLine(out);
            if (c == '\n') continue;
        }
        if (c == '\r') {
            pendingCr_ = true;
        } else if (c == '\n') {
            EndLine(out);
        } else {
            if (c == '.' && lineStart_) out += '.';
            out += c;
            lineStart_ = false;
        }
    }
}

std::string SmtpBodyEncoder::Finish() {
    std::string out;
    if (pendingCr_ || !lineStart_) EndLine(out);
    return out + ".\r\n";
}
