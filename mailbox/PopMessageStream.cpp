#include "mailbox/PopMessageStream.h"

PopMessageStream PopMessageStream::WholeMessage() { return PopMessageStream(); }

PopMessageStream PopMessageStream::HeadAndLines(int64_t bodyLines) {
    PopMessageStream stream;
    stream.top_ = true;
    stream.bodyLines_ = bodyLines;
    return stream;
}

void PopMessageStream::Feed(const char* data, size_t size, std::string& out) {
    if (top_) {
        for (size_t i = 0; i < size && !complete_; ++i) FeedTopByte(data[i], out);
        return;
    }
    out.reserve(out.size() + size + size / 64 + 1);
    for (size_t i = 0; i < size; ++i) {
        const char byte = data[i];
        if (lineStart_ && byte == '.') out += '.';
        out += byte;
        lineStart_ = byte == '\n';
    }
    if (size >= 2) {
        last_[0] = data[size - 2];
        last_[1] = data[size - 1];
    } else if (size == 1) {
        last_[0] = last_[1];
        last_[1] = data[0];
    }
}

// TOP sends lines, not bytes: a CR before the LF is dropped and every line
// goes out with CR LF, however the file ends its lines.
void PopMessageStream::FeedTopByte(char byte, std::string& out) {
    if (byte == '\n') {
        pendingCr_ = false;
        EndTopLine(out);
        return;
    }
    if (pendingCr_) {
        // A CR inside a line is part of it.
        out += '\r';
        lineStart_ = false;
        pendingCr_ = false;
    }
    if (byte == '\r') {
        pendingCr_ = true;
        return;
    }
    if (lineStart_ && byte == '.') out += '.';
    out += byte;
    lineStart_ = false;
}

void PopMessageStream::EndTopLine(std::string& out) {
    const bool empty = lineStart_;
    out += "\r\n";
    lineStart_ = true;
    if (inHead_) {
        if (!empty) return;
        inHead_ = false;
        if (bodyLines_ == 0) complete_ = true;
        return;
    }
    if (bodyLines_ > 0 && --bodyLines_ == 0) complete_ = true;
}

void PopMessageStream::Finish(std::string& out) {
    if (top_) {
        // The file's last line had no line end.
        if (!complete_ && !lineStart_) out += "\r\n";
        out += ".\r\n";
        complete_ = true;
        return;
    }
    out += last_[0] == '\r' && last_[1] == '\n' ? ".\r\n" : "\r\n.\r\n";
}
