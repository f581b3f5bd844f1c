#include "mail/DotFrameWriter.h"

#include <cstddef>

void DotFrameWriter::Put(char c, std::string& out) {
    if (c == '\0') {
        if (lineStart_) exactStart_ = false;
        if (held_ == Held::kDot || held_ == Held::kDotLine) nulBehindDot_ = true;
        return;
    }
    if (held_ != Held::kNone && Settle(c, out)) return;
    PutText(c, out);
}

bool DotFrameWriter::Settle(char c, std::string& out) {
    const Held held = held_;
    held_ = Held::kNone;
    switch (held) {
    case Held::kDot:
        if (c == '\r' && !nulBehindDot_) {
            held_ = Held::kDotCr;
            return true;
        }
        // A stored line of its doubling dot and NULs is empty without them:
        // the dot alone would be the end line. One that a bare LF ends is
        // text: a reader that ends lines at an LF would take it for the end.
        if (!nulBehindDot_) out += c == '\n' ? ".." : ".";
        else if (c != '\r' && c != '\n') out += '.';
        return false;
    case Held::kDotCr:
        if (c == '\n') {
            held_ = Held::kDotLine;
            return true;
        }
        // A "." line that a lone CR ends is text: a reader that ends lines
        // at a CR would take it for the end.
        out += "..\r";
        lineStart_ = afterCr_ = true;
        exactStart_ = endsCrLf_ = false;
        return false;
    case Held::kDotLine:
        // Text follows the stored "." line: it was a line of the text.
        out += "..\r\n";
        lineStart_ = endsCrLf_ = true;
        exactStart_ = !nulBehindDot_;
        afterCr_ = false;
        return false;
    case Held::kNone:
        break;
    }
    return false;
}

void DotFrameWriter::PutText(char c, std::string& out) {
    if (c == '.' && lineStart_) {
        if (source_ == Source::kStuffed && exactStart_) {
            // The stored doubling dot (or the end line's dot) waits for what follows it.
            held_ = Held::kDot;
            nulBehindDot_ = false;
            lineStart_ = exactStart_ = afterCr_ = endsCrLf_ = false;
            return;
        }
        out += '.';
    }
    out += c;
    endsCrLf_ = c == '\n' && afterCr_;
    exactStart_ = endsCrLf_;
    lineStart_ = c == '\n' || c == '\r';
    afterCr_ = c == '\r';
}

void DotFrameWriter::Append(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size() + bytes.size() / 64 + 5);
    size_t at = 0;
    while (at < bytes.size()) {
        if (held_ == Held::kNone && !lineStart_) {
            // Inside a line, every byte up to the next NUL, CR or LF goes out
            // as it is, a dot too: byte by byte, this rule was most of what a
            // RETR cost.
            const size_t end = LineBreakOrNul(bytes, at);
            if (end > at) {
                out.append(bytes.data() + at, end - at);
                endsCrLf_ = exactStart_ = afterCr_ = false;
                at = end;
                continue;
            }
        }
        Put(bytes[at++], out);
    }
}

size_t DotFrameWriter::LineBreakOrNul(std::string_view bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n' || c == '\0') return i;
    }
    return bytes.size();
}

void DotFrameWriter::End(std::string& out) {
    // A stored text's "." line (also one cut short at its end) is the end.
    if (held_ == Held::kNone) {
        // A last line without its end, or ended by a bare LF or a lone CR,
        // gets CR LF: the end line must begin a line for every reader.
        if (!endsCrLf_) out += "\r\n";
    }
    out += ".\r\n";
    held_ = Held::kNone;
    lineStart_ = exactStart_ = endsCrLf_ = true;
    afterCr_ = false;
}

std::string DotFrameWriter::Block(std::string_view lines) {
    std::string out;
    DotFrameWriter writer;
    writer.Append(lines, out);
    writer.End(out);
    return out;
}
