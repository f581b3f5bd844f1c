/*
 * Gathers one reply from chunks of any size. Expect resets the reader; Feed appends bytes, finds
 * the status line and, if its code is the expected one, goes on to the end line. Offsets into the
 * one buffer mark the data, so DataLines can cut it up once the reply is complete.
 */
#include "news/NntpReplyReader.h"

namespace {

// Takes off at most one LF and then one CR, so "a\r\r\n" keeps a CR.
std::string_view WithoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A status or data line as text: its NUL bytes left out.
std::string TextOf(std::string_view line) {
    std::string text(line);
    std::erase(text, '\0');
    return text;
}

} // namespace

int NntpReplyReader::CodeOf(std::string_view line) {
    if (line.size() < 3) return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    // "2000" is no code of three digits.
    if (line.size() > 3 && line[3] >= '0' && line[3] <= '9') return 0;
    return code;
}

void NntpReplyReader::Expect(int blockCode) {
    *this = NntpReplyReader();
    blockCode_ = blockCode;
}

NntpReplyReader::Result NntpReplyReader::Feed(std::string_view bytes) {
    if (complete_) {
        // Bytes behind a finished reply are kept, for TakeRest to hand out after a single-line
        // one.
        buffer_.append(bytes);
        return Result::kComplete;
    }
    buffer_.append(bytes);
    if (!haveStatus_ && !FindStatusLine()) return buffer_.size() > kMaxReply ? Result::kTooLarge : Result::kMore;
    if (!block_) {
        complete_ = true;
        return Result::kComplete;
    }
    if (FindEndLine()) {
        complete_ = true;
        return Result::kComplete;
    }
    return buffer_.size() > kMaxReply ? Result::kTooLarge : Result::kMore;
}

bool NntpReplyReader::FindStatusLine() {
    const size_t lf = buffer_.find('\n');
    if (lf == std::string::npos) return false;
    statusCrLf_ = lf > 0 && buffer_[lf - 1] == '\r';
    status_ = TextOf(WithoutLineEnd(std::string_view(buffer_).substr(0, lf + 1)));
    code_ = CodeOf(status_);
    haveStatus_ = true;
    block_ = blockCode_ != 0 && code_ == blockCode_;
    dataStart_ = scanned_ = lf + 1;
    return true;
}

bool NntpReplyReader::FindEndLine() {
    // scanned_ moves past whole lines only, so a line cut off by a chunk's end is looked at again
    // from its start.
    for (size_t lf; (lf = buffer_.find('\n', scanned_)) != std::string::npos; scanned_ = lf + 1) {
        const std::string_view line = std::string_view(buffer_).substr(scanned_, lf + 1 - scanned_);
        const bool crLf = line.size() >= 2 && line[line.size() - 2] == '\r';
        // After a CR LF status line, "a\n.\r\n" goes on, as afterCrLf_ is false at the dot;
        // "a\r\n.\r\n" ends. The flag must be tested before it is updated for this line.
        const bool end = statusCrLf_ ? afterCrLf_ && line == ".\r\n" : WithoutLineEnd(line) == ".";
        afterCrLf_ = crLf;
        if (end) {
            dataEnd_ = scanned_;
            scanned_ = lf + 1;
            return true;
        }
    }
    return false;
}

std::vector<std::string> NntpReplyReader::DataLines() const {
    std::vector<std::string> lines;
    if (!block_ || !complete_) return lines;
    const std::string_view data = std::string_view(buffer_).substr(dataStart_, dataEnd_ - dataStart_);
    for (size_t pos = 0, lf; pos < data.size(); pos = lf + 1) {
        // The data stops where the end line starts, so its last byte is an LF and this search
        // always finds one.
        lf = data.find('\n', pos);
        std::string_view line = WithoutLineEnd(data.substr(pos, lf - pos + 1));
        if (!line.empty() && line.front() == '.') line.remove_prefix(1);
        lines.push_back(TextOf(line));
    }
    return lines;
}

std::string NntpReplyReader::TakeRest() {
    // complete_ stays set, so later bytes are only buffered until Expect is called.
    std::string rest = haveStatus_ && !block_ ? buffer_.substr(dataStart_) : std::string();
    buffer_.clear();
    dataStart_ = scanned_ = dataEnd_ = 0;
    return rest;
}
