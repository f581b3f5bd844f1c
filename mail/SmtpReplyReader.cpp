/*
 * Collects server bytes in one buffer and cuts whole replies off its front, leaving an unfinished
 * reply in place to be scanned again from its start.
 */
#include "mail/SmtpReplyReader.h"

#include <cctype>
#include <cstdlib>

namespace {

// "ddd-" marks a line that more lines of the same reply follow.
bool IsContinuation(std::string_view line) {
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == '-';
}

} // namespace

void SmtpReplyReader::Append(std::string_view bytes) {
    for (char c : bytes)
        if (c != '\0') buffer_.push_back(c);
}

SmtpReplyReader::Result SmtpReplyReader::Take(std::string& reply) {
    size_t start = 0;
    while (start < buffer_.size()) {
        const size_t end = buffer_.find('\n', start);
        if (end == std::string::npos) break;
        const std::string_view line(buffer_.data() + start, end - start);
        start = end + 1;
        // Checked before the line is judged, so an over-long reply is refused even when its last
        // line is here.
        if (start > kMaxReply) return Result::kTooLong;
        if (IsContinuation(line)) continue;
        reply.assign(buffer_, 0, start);
        // From "250-a\r\n250 ok\r\n354" the first 15 bytes go out and "354" stays, incomplete
        // until its LF comes.
        buffer_.erase(0, start);
        return Result::kComplete;
    }
    return buffer_.size() > kMaxReply ? Result::kTooLong : Result::kIncomplete;
}

int SmtpReplyReader::Code(const std::string& reply) { return std::atoi(reply.c_str()); }
