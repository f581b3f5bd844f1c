#include "mail/DotFrameWriter.h"

void DotFrameWriter::Put(char c, std::string& out) {
    if (c == '\0') {
        if (lineStart_) exactStart_ = false;
        if (heldDot_) nulBehindDot_ = true;
        return;
    }
    if (heldDot_) {
        heldDot_ = false;
        // A stored line of its doubling dot and NULs is empty without them:
        // the dot alone would be the end line.
        if (!nulBehindDot_ || (c != '\r' && c != '\n')) out += '.';
    }
    if (c == '.' && lineStart_) {
        if (source_ == Source::kStuffed && exactStart_) {
            // The stored doubling dot (or the end line's dot) waits for what follows it.
            heldDot_ = true;
            nulBehindDot_ = false;
            lineStart_ = exactStart_ = false;
            return;
        }
        out += '.';
    }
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
