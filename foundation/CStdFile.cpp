/*
 * Reads, writes and positions a file through a Unix descriptor. Lines and characters come from a
 * buffer that Refill loads; Read empties that buffer first and takes the rest straight from the
 * descriptor, while Write goes past it. After a read the descriptor can therefore stand ahead of
 * the caller by fill_ - consumed_ bytes, which a relative Seek takes into account. endReached_
 * notes that the descriptor has no more to give, and IsEof is true once the buffer is used up as
 * well.
 */
#include "foundation/CStdFile.h"

#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void ReportFailure(const char* operation, uint32_t code, const std::string& name) {
    platform::OutputDebugString(std::string(operation) + " fehlgeschlagen, Errorcode = " + std::to_string(code) +
                                " Filename = \"" + name + "\"\r\n");
}

// read(2) until `length` bytes came or the file ended; -1 on failure.
// Only regular files are opened here, and a read of a regular file gives
// less than asked only at the end (or at the kernel's largest transfer per
// call): no second read is made just to hear the end.
ssize_t ReadFully(int fd, char* into, size_t length) {
    constexpr size_t kLargestTransfer = 0x7ffff000;
    size_t total = 0;
    while (total < length) {
        const size_t asked = length - total;
        const ssize_t n = ::read(fd, into + total, asked);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        total += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < std::min(asked, kLargestTransfer)) break;
    }
    return static_cast<ssize_t>(total);
}

} // namespace

CStdFile::CStdFile(const std::string& name, uint32_t disposition, uint32_t access, uint32_t shareMode) {
    OpenFile(name, disposition, access, shareMode);
}

CStdFile::~CStdFile() { Close(); }

void CStdFile::OpenFile(const std::string& name, uint32_t disposition, uint32_t access, uint32_t /*shareMode*/) {
    std::string unquoted = platform::StripQuotes(name);
    uint64_t size = 0;
    int fd = platform::OpenFile(platform::NativePath(unquoted), disposition, access, lastError_, &size);
    if (fd < 0) {
        ReportFailure("OpenFile", lastError_, unquoted);
        return;
    }
    // The former file is closed only after the new one is open. A failed open leaves the former
    // file, its buffer and its position in use, so after a reopen GetLastError tells the outcome,
    // not IsOpen.
    Close();
    fd_ = fd;
    openedSize_ = size;
    consumed_ = fill_ = 0;
    position_ = 0;
    readCount_ = 0;
    endReached_ = lineComplete_ = writeFailed_ = false;
}

void CStdFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.reset();
    consumed_ = fill_ = 0;
}

void CStdFile::Refill() {
    // Drops whatever is still unread, so callers come here only with the buffer used up.
    consumed_ = fill_ = 0;
    if (!IsOpen()) return;
    // Taken at the first read: a file sent straight from the disk needs none.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    ssize_t n = ReadFully(fd_, buffer_.get(), kBufferSize);
    // A failed read counts as the end too, which stops loops that wait for IsEof. A file of
    // exactly 8192 bytes fills the buffer without setting endReached_; the next refill brings 0
    // bytes and sets it.
    if (n <= 0 || static_cast<uint32_t>(n) < kBufferSize) endReached_ = true;
    fill_ = n > 0 ? static_cast<uint32_t>(n) : 0;
}

void CStdFile::ReadLine(char* buffer, uint32_t n) {
    readCount_ = 0;
    lineComplete_ = false;
    if (n == 0) return;
    if (fill_ == 0) Refill();
    uint32_t stored = 0;
    // One byte stays free for the closing zero. With n = 6, "abcde" and its LF give five bytes and
    // an incomplete line; the LF is left for the next call, which answers an empty, complete line.
    while (stored + 1 < n) {
        if (BufferConsumed()) {
            // A last line without LF ends here: its bytes are counted in readCount_, but
            // lineComplete_ stays false.
            if (IsEof() || !IsOpen()) break;
            Refill();
            if (fill_ == 0) break;
        }
        char c = buffer_[consumed_++];
        if (c == '\r') continue;
        if (c == '\n') {
            lineComplete_ = true;
            // Look ahead so that IsEof is exact right after the last line.
            if (BufferConsumed() && !endReached_) Refill();
            break;
        }
        buffer[stored++] = c;
    }
    buffer[stored] = '\0';
    readCount_ = stored;
}

void CStdFile::ReadLine(std::string& line, uint32_t maxBytes) {
    // Read through a small piece on the stack: a zeroed buffer of maxBytes
    // for every line cost more than most lines.
    char piece[1024];
    line.clear();
    bool complete = false;
    for (;;) {
        // The inner call adds its zero byte, hence the piece's size less one. A line of 2000 bytes
        // comes as 1023 and 977; the second piece is short but complete, as its LF was found.
        const uint32_t wanted = std::min<uint32_t>(maxBytes - static_cast<uint32_t>(line.size()), sizeof piece - 1);
        ReadLine(piece, wanted + 1);
        line.append(piece, readCount_);
        complete = lineComplete_;
        // A short piece without the line's end: the data has ended.
        if (complete || readCount_ < wanted || line.size() == maxBytes) break;
    }
    lineComplete_ = complete;
    readCount_ = static_cast<uint32_t>(line.size());
}

void CStdFile::Read(void* buffer, uint32_t length) {
    readCount_ = 0;
    if (!IsOpen()) return;
    char* out = static_cast<char*>(buffer);
    // Bytes already buffered precede those at the descriptor, so they go out first.
    uint32_t fromBuffer = std::min(length, fill_ - consumed_);
    if (fromBuffer > 0) std::memcpy(out, buffer_.get() + consumed_, fromBuffer);
    consumed_ += fromBuffer;
    readCount_ = fromBuffer;
    uint32_t wanted = length - fromBuffer;
    // No look-ahead happens here. If a full buffer ended exactly at the file's end, IsEof is still
    // false and the next Read gives a count of 0, so read loops test the count as well, as
    // CScanFile::Scan does.
    if (wanted == 0) return;
    ssize_t n = ReadFully(fd_, out + fromBuffer, wanted);
    if (n < 0) {
        readCount_ = 0;
        endReached_ = true;
        return;
    }
    readCount_ += static_cast<uint32_t>(n);
    // Everything asked for came, so the refill finds out whether more follows. After reading all
    // 4096 bytes of a 4096-byte file it gets nothing, and IsEof is true at once.
    if (static_cast<uint32_t>(n) == wanted)
        Refill();
    else
        endReached_ = true;
}

void CStdFile::GetChar(char& c) {
    if (!IsOpen()) return;
    if (BufferConsumed()) {
        // At the end both c and readCount_ keep their old values.
        if (endReached_) return;
        Refill();
        if (fill_ == 0) return;
    }
    c = buffer_[consumed_++];
    readCount_ = 1;
}

int CStdFile::PeekChar() {
    if (!IsOpen()) return -1;
    if (BufferConsumed()) {
        if (endReached_) return -1;
        Refill();
        if (fill_ == 0) return -1;
    }
    // The byte stays in the buffer for the next read. Bytes from 0x80 up come back negative: 0xE4
    // gives -28.
    return static_cast<signed char>(buffer_[consumed_]);
}

bool CStdFile::Write(const void* data, int32_t length) {
    if (!IsOpen() || length < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        // The bytes land at the descriptor's position, so a write that follows buffered reads
        // needs a Seek first.
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Stays set until the next successful open. WriteString and WriteNumber drop Write's
            // result, so after a chain of them this flag is what shows a failed write.
            writeFailed_ = true;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

CStdFile& CStdFile::WriteString(const char* text) {
    Write(text, static_cast<int32_t>(std::strlen(text)));
    return *this;
}

CStdFile& CStdFile::WriteString(const std::string& text) {
    Write(text.data(), static_cast<int32_t>(text.size()));
    return *this;
}

CStdFile& CStdFile::WriteNumber(uint32_t number) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u", number);
    Write(text, n);
    return *this;
}

void CStdFile::Seek(int64_t offset, uint32_t origin) {
    if (!IsOpen()) return;
    // The caller's position lies behind the descriptor's by the unread bytes. After a Read of 4096
    // bytes from a 20000-byte file the look-ahead has moved the descriptor to 12288; a seek by -9
    // becomes -8201 and lands on 4087.
    if (origin == win::FILE_CURRENT) offset -= static_cast<int64_t>(fill_ - consumed_);
    consumed_ = fill_ = 0;
    int whence = origin == win::FILE_CURRENT ? SEEK_CUR : origin == win::FILE_END ? SEEK_END : SEEK_SET;
    // A failed seek gives -1, which as an unsigned number is above every file size, so the object
    // then counts as being at its end. A successful seek back before the end clears endReached_,
    // and reading can go on.
    position_ = ::lseek(fd_, offset, whence);
    // At or past the end needs no size: an append (the log writer's every
    // batch) asks the file system once less.
    endReached_ = (origin == win::FILE_END && offset >= 0) || static_cast<uint64_t>(position_) >= GetFileSize();
}

uint64_t CStdFile::GetFileSize() {
    struct stat st{};
    if (!IsOpen() || fstat(fd_, &st) != 0) {
        uint32_t code = IsOpen() ? platform::WinErrorFromErrno(errno) : win::ERROR_INVALID_HANDLE;
        char text[64];
        std::snprintf(text, sizeof text, "GetFileSize hat Fehler %ul gemeldet.\r\n", code);
        platform::OutputDebugString(text);
        // 0 stands for a failure as well as for an empty file.
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool CStdFile::SetEndOfFile() {
    if (!IsOpen()) return false;
    // The cut is made at the descriptor's position, not at the reader's, so a Seek belongs before
    // it. A position past the end makes the file longer.
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    return here >= 0 && ::ftruncate(fd_, here) == 0;
}

// Write keeps nothing back in this object; fsync makes the system bring its own cached data to the
// disk.
bool CStdFile::Flush() { return IsOpen() && ::fsync(fd_) == 0; }

bool CStdFile::DeleteFile(const std::string& name) {
    std::string path = platform::NativePath(name);
    if (::unlink(path.c_str()) == 0) return true;
    ReportFailure("DeleteFile", platform::WinErrorFromErrno(errno, path), name);
    return false;
}

bool CStdFile::RenameFile(const std::string& path, const std::string& newExtension) {
    std::string from = platform::NativePath(path);
    auto dot = from.rfind('.');
    // Only the part after the last dot is replaced: "a.tar.gz" with "old" becomes "a.tar.old". A
    // path without a dot gets one, "name" becoming "name.old".
    std::string to = (dot == std::string::npos ? from + "." : from.substr(0, dot + 1)) + newExtension;
    uint32_t code = 0;
    if (platform::RenameNoReplace(from, to, code)) return true;
    ReportFailure("RenameFile", code, path);
    return false;
}
