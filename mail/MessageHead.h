#pragma once
// The start of a message file as a reader of its header needs it, with as
// few system calls and bytes as can be: one pread of 2 KB (most headers and
// many whole messages fit) into a buffer kept from file to file, and more
// only while the reader wants lines beyond it. Lines come as CStdFile reads
// them: CR dropped, at most a given number of bytes, the rest of a longer
// line left for the next read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class MessageHead {
public:
    static constexpr size_t kFirstPiece = 2 * 1024;
    // Later reads end on a multiple of this, the size of the buffer.
    static constexpr size_t kPiece = 8 * 1024;

    // Starts on the open file `fd` from its first byte. A read that fails
    // ends the data there.
    void Start(int fd);

    void ReadLine(std::string& line, uint32_t maxBytes);
    bool IsLineComplete() const { return lineComplete_; }
    // The next byte as a signed char, or -1 at the end.
    int PeekChar();
    bool IsEof();
    // The file's size once a read came back short, so the whole file was
    // read; nothing before that or after a failed read.
    std::optional<uint64_t> WholeSize() const { return wholeSize_; }

private:
    // The next piece of the file; false at its end.
    bool More();

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    size_t fill_ = 0;
    size_t at_ = 0;
    uint64_t offset_ = 0;
    bool end_ = true;
    std::optional<uint64_t> wholeSize_;
    bool lineComplete_ = false;
};
