/*
 * Hands out lines from a buffer refilled by plain reads. Next searches from consumed_ and calls
 * Fill until an LF turns up or the file ends; AtEnd shares that buffer, so it may read ahead
 * without losing a line. A failed open sets endOfFile_, so Fill then reports the end without
 * touching the descriptor.
 */
#include "news/NewsLineReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr size_t kBlock = 65536;
}

NewsLineReader::NewsLineReader(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        openError_ = errno;
    else
        fd_.reset(fd);
    endOfFile_ = fd < 0;
}

bool NewsLineReader::Fill() {
    if (endOfFile_) return false;
    // Handed-out bytes are dropped only here, so the unread rest is moved once per block and not
    // once per line.
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + kBlock);
    ssize_t count;
    do {
        count = ::read(fd_.get(), buffer_.data() + old, kBlock);
    } while (count < 0 && errno == EINTR);
    buffer_.resize(old + (count > 0 ? static_cast<size_t>(count) : 0));
    // A read error ends the file just as its true end does.
    if (count <= 0) endOfFile_ = true;
    return count > 0;
}

bool NewsLineReader::Next(std::string& line) {
    for (;;) {
        const size_t end = buffer_.find('\n', consumed_);
        if (end != std::string::npos) {
            size_t stop = end;
            // The test against consumed_ keeps an empty line from looking at the byte before its
            // own start.
            if (stop > consumed_ && buffer_[stop - 1] == '\r') --stop;
            line.assign(buffer_, consumed_, stop - consumed_);
            consumed_ = end + 1;
            return true;
        }
        if (!Fill()) return false;
    }
}

bool NewsLineReader::AtEnd() {
    while (buffer_.find('\n', consumed_) == std::string::npos)
        if (!Fill()) return true;
    return false;
}

uint64_t NewsLineReader::Size() const {
    struct stat info {};
    if (!fd_ || ::fstat(fd_.get(), &info) != 0 || info.st_size < 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

std::optional<platform::FileStamp> NewsLineReader::Stamp() const {
    struct stat info {};
    if (!fd_ || ::fstat(fd_.get(), &info) != 0) return std::nullopt;
    return platform::StampOfStatus(info);
}

void NewsLineReader::SeekToLineAt(uint64_t offset) {
    if (!fd_) return;
    buffer_.clear();
    consumed_ = 0;
    // A line starts at `offset` when the byte before it ends a line: reading
    // from that byte, the rest of its line is passed over.
    endOfFile_ = ::lseek(fd_.get(), static_cast<off_t>(offset ? offset - 1 : 0), SEEK_SET) < 0;
    std::string passed;
    // With `ab\ncd\n`, offset 3 reads from byte 2 and passes over an empty rest; offset 2 passes
    // over `b`. Both go on at `cd`.
    if (offset) Next(passed);
}
