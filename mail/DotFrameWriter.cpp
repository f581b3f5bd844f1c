#include "mail/DotFrameWriter.h"

void DotFrameWriter::Put(char c, std::string& out) {
    if (c == '\0') {
        if (lineStart_) exactStart_ = false;
        return;
    }
    if (c == '.' && lineStart_ && (source_ == Source::kPlain || !exactStart_)) out += '.';
    out += c;
    lineStart_ = c == '\n' || c == '\r';
    exactStart_ = c == '\n';
}

void DotFrameWriter::Append(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size() + bytes.size() / 64 + 2);
    for (const char c : bytes) Put(c, out);
}

std::string DotFrameWriter::Block(std::string_view lines) {
    std::string out;
    DotFrameWriter writer;
    writer.Append(lines, out);
    if (!writer.AtLineStart() || (!out.empty() && out.back() == '\r')) out += "\r\n";
    return out + ".\r\n";
}
