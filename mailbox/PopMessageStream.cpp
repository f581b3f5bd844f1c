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
    const size_t before = out.size();
    writer_.Append(std::string_view(data, size), out);
    if (out.size() > before) sentAny_ = true;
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
        writer_.Put('\r', out);
        lineEmpty_ = false;
        pendingCr_ = false;
    }
    if (byte == '\r') {
        pendingCr_ = true;
        return;
    }
    writer_.Put(byte, out);
    if (byte != '\0') lineEmpty_ = false;
}

void PopMessageStream::EndTopLine(std::string& out) {
    // Empty as the client reads it: a line of NULs alone ends the head too.
    const bool empty = lineEmpty_;
    writer_.Append("\r\n", out);
    lineEmpty_ = true;
    if (inHead_) {
        if (!empty) return;
        inHead_ = false;
        if (bodyLines_ == 0) complete_ = true;
        return;
    }
    if (bodyLines_ > 0 && --bodyLines_ == 0) complete_ = true;
}

void PopMessageStream::Finish(std::string& out) {
    // RETR of a message with nothing to send gives one empty line. A last
    // line without CR LF (TOP: a file's last line without its end) gets one.
    if (!top_ && !sentAny_) out += "\r\n";
    writer_.End(out);
    complete_ = true;
}
