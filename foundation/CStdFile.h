#pragma once
// The system's one file class: a descriptor with an 8192-byte read buffer,
// line reading without CR and LF, block and text writes, seeking and sizes.
// It throws nothing; callers ask IsOpen, IsEof, GetReadCount and the write results.
#include "platform/WinConstants.h"

#include <cstdint>
#include <memory>
#include <string>

class CStdFile {
public:
    static constexpr uint32_t kBufferSize = 8192;

    CStdFile() = default;
    CStdFile(const std::string& name, uint32_t disposition, uint32_t access, uint32_t shareMode);
    virtual ~CStdFile();
    CStdFile(const CStdFile&) = delete;
    CStdFile& operator=(const CStdFile&) = delete;

    // Double quotes in the name are ignored; "\" separators are accepted.
    void OpenFile(const std::string& name, uint32_t disposition, uint32_t access, uint32_t shareMode);
    bool IsOpen() const { return fd_ >= 0; }
    // The descriptor, for sending straight from the file; -1 when closed.
    int GetHandle() const { return fd_; }
    void Close();
    // The system error number of the last failed open (0 after a success).
    uint32_t GetLastError() const { return lastError_; }

    // Reads the next line, at most n - 1 bytes, zero-terminated, CR dropped.
    void ReadLine(char* buffer, uint32_t n);
    // The same into a string, at most maxBytes bytes.
    void ReadLine(std::string& line, uint32_t maxBytes = 65535);
    bool IsLineComplete() const { return lineComplete_; }
    void Read(void* buffer, uint32_t length);
    void GetChar(char& c);
    int PeekChar();
    uint32_t GetReadCount() const { return readCount_; }
    bool IsEof() const { return consumed_ >= fill_ && endReached_; }

    // Writes everything or reports false (a short write is retried until done).
    bool Write(const void* data, int32_t length);
    CStdFile& WriteString(const char* text);
    CStdFile& WriteString(const std::string& text);
    CStdFile& WriteNumber(uint32_t number);
    // True once any write on this object has failed.
    bool WriteFailed() const { return writeFailed_; }

    void Seek(int64_t offset, uint32_t origin);
    void Seek64(int64_t offset, uint32_t origin) { Seek(offset, origin); }
    // The position set by the last seek (-1 after a failed seek); reads and writes don't move it.
    int64_t GetPosition() const { return position_; }
    uint64_t GetFileSize();
    uint64_t GetFileSize64() { return GetFileSize(); }
    // The size the file had when it was opened, without asking again.
    uint64_t SizeWhenOpened() const { return openedSize_; }
    bool SetEndOfFile();
    bool Flush();

    static bool DeleteFile(const std::string& name);
    // Moves "dir/name.old" to "dir/name.<newExtension>"; never replaces a file.
    static bool RenameFile(const std::string& path, const std::string& newExtension);

private:
    void Refill();
    bool BufferConsumed() const { return consumed_ >= fill_; }

    bool lineComplete_ = false;
    uint32_t consumed_ = 0;
    uint32_t fill_ = 0;
    int64_t position_ = 0;
    std::unique_ptr<char[]> buffer_;
    uint32_t readCount_ = 0;
    bool endReached_ = false;
    bool writeFailed_ = false;
    uint32_t lastError_ = 0;
    int fd_ = -1;
    uint64_t openedSize_ = 0;
};
