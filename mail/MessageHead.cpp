#include "mail/MessageHead.h"

#include <cerrno>
#include <unistd.h>

void MessageHead::Start(int fd) {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kPiece);
    fd_ = fd;
    fill_ = at_ = 0;
    offset_ = 0;
    end_ = false;
    wholeSize_.reset();
    lineComplete_ = false;
}

bool MessageHead::More() {
    if (end_) return false;
    // After the first piece, reads fill up to the next multiple of the
    // buffer's size: no more bytes and no more reads than whole buffers take.
    const size_t want = offset_ == 0 ? kFirstPiece : kPiece - offset_ % kPiece;
    ssize_t count;
    do {
        count = ::pread(fd_, buffer_.get(), want, static_cast<off_t>(offset_));
    } while (count < 0 && errno == EINTR);
    // A short read of a file is its end: no second call to learn that.
    if (count < static_cast<ssize_t>(want)) end_ = true;
    fill_ = count > 0 ? static_cast<size_t>(count) : 0;
    at_ = 0;
    offset_ += fill_;
    if (count >= 0 && end_) wholeSize_ = offset_;
    return fill_ > 0;
}

void MessageHead::ReadLine(std::string& line, uint32_t maxBytes) {
    line.clear();
    lineComplete_ = false;
    while (line.size() < maxBytes) {
        if (at_ == fill_ && !More()) return;
        const char c = buffer_[at_++];
        if (c == '\r') continue;
        if (c == '\n') {
            lineComplete_ = true;
            return;
        }
        line.push_back(c);
    }
}

int MessageHead::PeekChar() {
    if (at_ == fill_ && !More()) return -1;
    return static_cast<signed char>(buffer_[at_]);
}

bool MessageHead::IsEof() { return at_ == fill_ && !More(); }
