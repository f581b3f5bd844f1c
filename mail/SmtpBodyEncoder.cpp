#include "mail/SmtpBodyEncoder.h"

void SmtpBodyEncoder::EndLine(std::string& out) {
    writer_.Append("\r\n", out);
    pendingCr_ = false;
}

void SmtpBodyEncoder::Encode(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size() + bytes.size() / 64 + 2);
    for (const char c : bytes) {
        // No NUL goes out (the writer's rule); left out before the line
        // ends are judged, CR NUL LF is one line end.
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
            writer_.Put(c, out);
        }
    }
}

std::string SmtpBodyEncoder::Finish() {
    std::string out;
    if (pendingCr_) EndLine(out);
    writer_.End(out);
    return out;
}
