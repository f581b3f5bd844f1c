#pragma once
// The page file manager: one file of blocks behind a 16-byte header
// {free-list head, file end, data start, "FMGR"} and a user header. Blocks
// are allocated first fit from the free list (last freed, first reused),
// else appended at the file end; only free blocks carry a header of their
// own, a block in use is all payload. Every failure is raised through the
// ExceptionHandler and leaves the file unusable.
#include "btree/CountedObj.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace btree {

class Fmgr : public CountedObj {
public:
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kFreeBlockHeader = 24;
    static constexpr uint32_t kFreeCheck = 0xFEFE;
    static constexpr const char* kClosedName = "closed-file";

    enum Status : uint8_t { kUsable = 1, kOpen = 2, kWritable = 4 };

    struct Header {
        uint32_t freeHead = 0;
        uint32_t fileEnd = 0;
        uint32_t dataStart = 0;
    };

    Fmgr() = default;
    ~Fmgr() override;

    // A new, empty file (truncating one of that name); true when open.
    virtual bool Create(const std::string& name, uint32_t userHeaderSize);
    // Mode 1 read-only, any other read and write; false when it can't be
    // opened; a file without the magic is closed and refused.
    virtual bool Open(const std::string& name, int mode);
    virtual void Close(bool writeHeader = true);
    virtual void Flush();

    // Offset -1 transfers where the file stands.
    void Read(void* buffer, uint32_t size, int64_t offset = -1);
    void Write(const void* buffer, uint32_t size, int64_t offset = -1);
    void Seek(int64_t offset, int origin = SEEK_SET);

    uint32_t Allocate(uint32_t size);
    void Free(uint32_t size, uint32_t offset);

    // Raises the code and leaves the file unusable.
    [[noreturn]] void Fail(int code);

    bool IsUsable() const { return (m_Status & kUsable) != 0; }
    bool IsUsableAndOpen() const { return (m_Status & (kUsable | kOpen)) == (kUsable | kOpen); }
    bool IsWritable() const { return (m_Status & (kUsable | kOpen | kWritable)) == (kUsable | kOpen | kWritable); }
    const Header& GetHeader() const { return m_Header; }
    const std::string& Name() const { return m_Name; }

private:
    enum class Transfer { None, Read, Write, Seek };

    void CheckReadable();
    void CheckWritable();
    void WriteHeader();
    void ReadHeader();
    // Positions the stream for a transfer of that kind.
    void Position(int64_t offset, Transfer kind);
    // The free block at the offset: its whole size and its next.
    void ReadFreeBlock(uint32_t offset, uint32_t& wholeSize, uint32_t& next);
    void WriteFreeBlock(uint32_t offset, uint32_t wholeSize, uint32_t next);
    void CloseStream();

    std::string m_Name = kClosedName;
    Header m_Header;
    FILE* m_Stream = nullptr;
    Transfer m_Last = Transfer::None;
    uint8_t m_Status = 0;
};

} // namespace btree
