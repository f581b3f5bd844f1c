/*
 * Stores blocks in one file through a C stream and reuses freed ones by a list threaded through
 * the blocks themselves. Create and Open set the status bits before they touch the header, since
 * Read and Write test those bits and then let Position place the stream. Allocate and Free change
 * the header only in memory; it reaches the file with Flush or Close. After a failure transfers
 * are refused, and Close closes the stream without writing the header.
 */
#include "btree/Fmgr.h"

#include "btree/ExceptionHandler.h"
#include "btree/LittleEndian.h"

#include <unistd.h>

#include <cstring>

namespace btree {

namespace {

const uint8_t kMagic[4] = {'F', 'M', 'G', 'R'};

} // namespace

Fmgr::~Fmgr() {
    try {
        Close(true);
    } catch (...) {
        // A destructor reports nothing; the stream is closed either way.
    }
    // Has work to do only when Close threw before its own fclose, as on a failed header write;
    // otherwise m_Stream is already null.
    CloseStream();
}

void Fmgr::Fail(int code) {
    // Cleared before Raise throws. The open bit stays, so a later Close still closes the stream.
    m_Status &= static_cast<uint8_t>(~kUsable);
    ExceptionHandler::Instance().Raise(code);
    // An open failure is not thrown; callers of Fail never continue.
    throw ExceptionHandler::Text(code);
}

void Fmgr::CloseStream() {
    if (m_Stream) std::fclose(m_Stream);
    m_Stream = nullptr;
}

bool Fmgr::Create(const std::string& name, uint32_t userHeaderSize) {
    Close(true);
    m_Stream = std::fopen(name.c_str(), "w+b");
    if (!m_Stream) {
        m_Status = 0;
        Fail(ExceptionHandler::kCreate);
    }
    m_Name = name;
    m_Status = kUsable | kOpen | kWritable;
    m_Last = Transfer::None;
    m_Header.freeHead = 0;
    m_Header.dataStart = m_Header.fileEnd = kHeaderSize + userHeaderSize;
    WriteHeader();
    const uint8_t zero = 0;
    Write(&zero, 1, m_Header.dataStart - 1);
    return true;
}

bool Fmgr::Open(const std::string& name, int mode) {
    Close(true);
    const bool readOnly = mode == 1;
    m_Stream = std::fopen(name.c_str(), readOnly ? "rb" : "r+b");
    if (!m_Stream) {
        m_Status = 0;
        // Raise returns for kOpen, so the caller gets false here and no exception.
        ExceptionHandler::Instance().Raise(ExceptionHandler::kOpen);
        return false;
    }
    m_Name = name;
    m_Status = static_cast<uint8_t>(kUsable | kOpen | (readOnly ? 0 : kWritable));
    m_Last = Transfer::None;
    ReadHeader();
    return true;
}

void Fmgr::ReadHeader() {
    uint8_t image[kHeaderSize];
    Read(image, kHeaderSize, 0);
    if (std::memcmp(image + 12, kMagic, 4) != 0) {
        // Closed without writing: the file is someone else's.
        CloseStream();
        m_Name = kClosedName;
        m_Status = 0;
        Fail(ExceptionHandler::kWrongType);
    }
    m_Header.freeHead = Get32(image);
    m_Header.fileEnd = Get32(image + 4);
    m_Header.dataStart = Get32(image + 8);
    // Allocate subtracts dataStart from fileEnd unsigned, so a file end below the data start must
    // be refused here.
    if (m_Header.dataStart < kHeaderSize || m_Header.fileEnd < m_Header.dataStart) Fail(ExceptionHandler::kCorrupted);
}

void Fmgr::WriteHeader() {
    uint8_t image[kHeaderSize];
    Put32(image, m_Header.freeHead);
    Put32(image + 4, m_Header.fileEnd);
    Put32(image + 8, m_Header.dataStart);
    std::memcpy(image + 12, kMagic, 4);
    Write(image, kHeaderSize, 0);
}

void Fmgr::Close(bool writeHeader) {
    if (!(m_Status & kOpen)) {
        m_Status &= static_cast<uint8_t>(~kOpen);
        return;
    }
    // The owner's own reference counts as one. Deletion through Release arrives with 0 and passes.
    if (References() > 1) Fail(ExceptionHandler::kDangling);
    bool failed = false;
    if (IsWritable()) {
        if (writeHeader) WriteHeader();
        // Durable before the caller records a clean close.
        failed = std::fflush(m_Stream) != 0 || ::fsync(::fileno(m_Stream)) != 0;
    }
    // fclose stands first so that it runs even when the flush has failed.
    failed = std::fclose(m_Stream) != 0 || failed;
    m_Stream = nullptr;
    m_Name = kClosedName;
    m_Status &= static_cast<uint8_t>(~(kOpen | kWritable));
    if (failed) Fail(ExceptionHandler::kCloseFailed);
}

void Fmgr::Flush() {
    if (!IsWritable()) return;
    WriteHeader();
    if (std::fflush(m_Stream) != 0) Fail(ExceptionHandler::kReadWrite);
    // Records a seek, so either a read or a write may follow. The stream now stands at 16, behind
    // the header, and a transfer at offset -1 starts there.
    Seek(0, SEEK_CUR);
}

void Fmgr::CheckReadable() {
    if (IsUsableAndOpen()) return;
    Fail((m_Status & kUsable) ? ExceptionHandler::kClosed : ExceptionHandler::kFailedOrClosed);
}

void Fmgr::CheckWritable() {
    if (IsWritable()) return;
    Fail(IsUsableAndOpen() ? ExceptionHandler::kReadOnly : ExceptionHandler::kFailedClosedOrReadOnly);
}

void Fmgr::Seek(int64_t offset, int origin) {
    CheckReadable();
    if (std::fseek(m_Stream, static_cast<long>(offset), origin) != 0) Fail(ExceptionHandler::kSeek);
    m_Last = Transfer::Seek;
}

void Fmgr::Position(int64_t offset, Transfer kind) {
    if (offset >= 0)
        Seek(offset);
    else if (m_Last != Transfer::None && m_Last != Transfer::Seek && m_Last != kind)
        // A C stream needs a seek between a read and a write.
        Seek(0, SEEK_CUR);
    m_Last = kind;
}

void Fmgr::Read(void* buffer, uint32_t size, int64_t offset) {
    CheckReadable();
    Position(offset, Transfer::Read);
    if (std::fread(buffer, 1, size, m_Stream) != size)
        Fail(std::feof(m_Stream) ? ExceptionHandler::kEndOfFile : ExceptionHandler::kReadWrite);
}

void Fmgr::Write(const void* buffer, uint32_t size, int64_t offset) {
    CheckWritable();
    Position(offset, Transfer::Write);
    if (std::fwrite(buffer, 1, size, m_Stream) != size)
        Fail(std::feof(m_Stream) ? ExceptionHandler::kEndOfFile : ExceptionHandler::kReadWrite);
}

void Fmgr::ReadFreeBlock(uint32_t offset, uint32_t& wholeSize, uint32_t& next) {
    // The test against fileEnd comes first so that the unsigned subtraction can't wrap.
    if (offset < m_Header.dataStart || offset > m_Header.fileEnd || m_Header.fileEnd - offset < kFreeBlockHeader)
        Fail(ExceptionHandler::kCorrupted);
    uint8_t image[kFreeBlockHeader];
    Read(image, kFreeBlockHeader, offset);
    const uint64_t payload = Get64(image + 8);
    // With fileEnd 1000 and offset 900 the payload may be at most 76. This bound also makes the
    // narrowing to 32 bits below lossless.
    if (Get32(image) != kFreeCheck || payload > m_Header.fileEnd - offset - kFreeBlockHeader)
        Fail(ExceptionHandler::kCorrupted);
    wholeSize = static_cast<uint32_t>(payload) + kFreeBlockHeader;
    next = Get32(image + 16);
}

void Fmgr::WriteFreeBlock(uint32_t offset, uint32_t wholeSize, uint32_t next) {
    uint8_t image[kFreeBlockHeader] = {};
    Put32(image, kFreeCheck);
    Put64(image + 8, wholeSize >= kFreeBlockHeader ? wholeSize - kFreeBlockHeader : 0);
    Put32(image + 16, next);
    Write(image, kFreeBlockHeader, offset);
}

// Takes a block that fits exactly or leaves at least 24 bytes over, enough for the header of a new
// free block. For size 128, a block of 140 is passed over, while one of 152 is split and its last
// 24 bytes take its place in the list. Offset 0 ends the list, as the file header lies there. The
// block's old contents are not cleared.
uint32_t Fmgr::Allocate(uint32_t size) {
    CheckWritable();
    if (size < kFreeBlockHeader) size = kFreeBlockHeader;
    uint32_t previous = 0;
    uint32_t offset = m_Header.freeHead;
    // A list longer than the file can hold blocks runs in a circle.
    uint64_t steps = (m_Header.fileEnd - m_Header.dataStart) / kFreeBlockHeader + 1;
    while (offset != 0) {
        if (steps-- == 0) Fail(ExceptionHandler::kCorrupted);
        uint32_t whole = 0;
        uint32_t next = 0;
        ReadFreeBlock(offset, whole, next);
        uint32_t replacement = 0;
        bool fits = false;
        if (whole == size) {
            replacement = next;
            fits = true;
        } else if (whole >= size + kFreeBlockHeader) {
            replacement = offset + size;
            WriteFreeBlock(replacement, whole - size, next);
            fits = true;
        }
        if (fits) {
            if (previous == 0) {
                m_Header.freeHead = replacement;
            } else {
                uint8_t link[4];
                Put32(link, replacement);
                // The next field lies 16 bytes into a free block, so only those four bytes of the
                // predecessor change.
                Write(link, 4, previous + 16);
            }
            return offset;
        }
        previous = offset;
        offset = next;
    }
    if (m_Header.fileEnd > UINT32_MAX - size) Fail(ExceptionHandler::kReadWrite);
    const uint32_t block = m_Header.fileEnd;
    m_Header.fileEnd += size;
    const uint8_t zero = 0;
    // Writing the last byte stretches the file over the whole block, so that a later read of it
    // doesn't meet the end of the file.
    Write(&zero, 1, m_Header.fileEnd - 1);
    return block;
}

// A block in use doesn't record its size, so the caller must pass the size it allocated. A size
// below 24 is stored as a whole block of 24, which matches the rounding in Allocate. The list
// header overwrites the first 24 bytes of the block, and neighbouring free blocks are not joined.
void Fmgr::Free(uint32_t size, uint32_t offset) {
    CheckWritable();
    WriteFreeBlock(offset, size, m_Header.freeHead);
    m_Header.freeHead = offset;
}

} // namespace btree
