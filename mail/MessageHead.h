#pragma once
// The start of a message file as a reader of its header needs it, with as
// few system calls as can be: one pread of a few KB into a buffer kept from
// file to file, and more only while the reader wants lines beyond it. Lines
// come as CStdFile reads them: CR dropped, at most a given number of bytes,
// the rest of a longer line left for the next read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class MessageHead {
public:
    static constexpr size_t kPiece = 8 * 1024;

    // Starts on the open file `fd` from its first byte. A read that fails
    // ends the data there.
    void Start(int fd);

    void ReadLine(std::string& line, uint32_t maxBytes);
    bool IsLineComplete() const { return lineComplete_; }
    // The next byte as a signed char, or -1 at the end.
    int PeekChar();
    bool IsEof();

private:
    // The next piece of the file; false at its end.
    bool More();

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    size_t fill_ = 0;
    size_t at_ = 0;
    uint64_t offset_ = 0;
    bool end_ = true;
    bool lineComplete_ = false;
};
