#include "mail/SmtpBodyEncoder.h"

void SmtpBodyEncoder::EndLine(std::string& out) {
    out += "\r\n";
    lineStart_ = true;
    pendingCr_ = false;
}

void SmtpBodyEncoder::Encode(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size() + bytes.size() / 64 + 2);
    for (const char c : bytes) {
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
