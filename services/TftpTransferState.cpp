/*
 * Runs one file transfer as a state machine: client packets go in, the bytes to send come out, and
 * an empty string means send nothing. Begin must come first; it opens the file or the pending
 * upload. OnPacket then passes acknowledgements to OnAck and data to OnData, while OnTimeout
 * repeats the packet that Remember kept. In a read, blockNumber is the block last sent; in a
 * write, it is the block expected next.
 */
#include "services/TftpTransferState.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char* const kFileNotFound = "File not found.";
const char* const kFileExists = "File already exists.";
const char* const kDiskFull = "Disk full or allocation exceeded.";
constexpr uint32_t kNameTaken = 80;

bool AnyOptionTaken(const tftp::Options& options) {
    return options.blockSizeTaken || options.timeoutTaken || options.transferSizeAsked;
}

// Up to `size` bytes, fewer only at the end of the file; -1 on a read error.
ssize_t ReadBlock(int fd, uint8_t* buffer, size_t size) {
    size_t filled = 0;
    // A single read may return less than asked, and a short block tells the client that the file
    // is over, so the buffer is filled until the real end of the file.
    while (filled < size) {
        ssize_t got = ::read(fd, buffer + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

} // namespace

std::string TftpTransferState::Remember(std::string packet) {
    lastPacket = packet;
    return packet;
}

// The error packet bypasses Remember: once the state is kEnded, OnTimeout returns nothing, so the
// error is not repeated.
std::string TftpTransferState::Fail(uint16_t code, const char* message) {
    state = kEnded;
    file.reset();
    upload.reset();
    return tftp::BuildError(code, message);
}

std::string TftpTransferState::Begin(const tftp::Request& request, const platform::ConfinedFolder& root) {
    opcode = request.opcode;
    fileName = request.fileName;
    mode = request.mode;
    tftp::Options options = tftp::ReadOptions(request);
    blockSize = options.blockSize;
    timeout = options.timeoutSeconds;
    transferSize = options.transferSize;
    return opcode == tftp::kReadRequest ? BeginRead(options, root) : BeginWrite(options, root);
}

std::string TftpTransferState::BeginRead(const tftp::Options& options, const platform::ConfinedFolder& root) {
    uint32_t error = 0;
    file = root.OpenForReading(fileName, error);
    if (!file) return Fail(tftp::kFileNotFound, kFileNotFound);
    block.resize(blockSize);
    // With options taken, no block is read until the client sends ACK 0; otherwise DATA 1 goes out
    // at once. If fstat fails, tsize is answered with 0.
    if (AnyOptionTaken(options)) {
        struct stat info{};
        uint64_t size = ::fstat(file.get(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
        state = kOptionAckSent;
        return Remember(tftp::BuildOptionAck(options, size));
    }
    return SendNextBlock();
}

std::string TftpTransferState::BeginWrite(const tftp::Options& options, const platform::ConfinedFolder& root) {
    uint32_t error = 0;
    upload = std::make_unique<platform::PendingFile>();
    if (!upload->Create(root, fileName, error)) return Fail(tftp::kFileExists, kFileExists);
    state = kTransferring;
    blockNumber = 1;
    // The option acknowledgement stands in for ACK 0; in both cases the client goes on with DATA
    // 1.
    if (AnyOptionTaken(options)) return Remember(tftp::BuildOptionAck(options, options.transferSize));
    return Remember(tftp::BuildAck(0));
}

std::string TftpTransferState::SendNextBlock() {
    ssize_t got = ReadBlock(file.get(), block.data(), blockSize);
    if (got < 0) return Fail(tftp::kFileNotFound, kFileNotFound);
    blockLength = static_cast<size_t>(got);
    // The 16-bit number wraps from 65535 to 0; acknowledgements are compared for equality, so long
    // files carry on.
    ++blockNumber;
    // A file of 1000 bytes goes out as 512 and 488. One of 1024 bytes needs a third, empty block
    // to mark its end. The file can be closed already, since a resend uses lastPacket.
    if (blockLength < blockSize) {
        file.reset();
        state = kLastAck;
    } else {
        state = kTransferring;
    }
    return Remember(tftp::BuildData(blockNumber, block.data(), blockLength));
}

std::string TftpTransferState::OnPacket(const uint8_t* data, size_t length) {
    if (length < 4) return {};
    uint16_t code = tftp::Get16(data);
    if (code == tftp::kError) {
        // The client gave up (or refused our options): nothing more to send.
        state = kEnded;
        file.reset();
        upload.reset();
        return {};
    }
    uint16_t number = tftp::Get16(data + 2);
    if (opcode == tftp::kReadRequest && code == tftp::kAck) return OnAck(number);
    if (opcode == tftp::kWriteRequest && code == tftp::kData) return OnData(number, data + 4, length - 4);
    if (state == kLastAck) state = kEnded; // the exchange is over either way
    return {};
}

std::string TftpTransferState::OnAck(uint16_t acknowledged) {
    switch (state) {
    case kOptionAckSent:
        if (acknowledged != 0) return {};
        retries = 0;
        return SendNextBlock();
    case kTransferring:
        // A repeated ACK gets no answer; answering it would send the following blocks twice.
        if (acknowledged != blockNumber) return {};
        retries = 0;
        // Must come before SendNextBlock, which replaces blockLength with the size of the next
        // block.
        totalBytes += static_cast<int64_t>(blockLength);
        return SendNextBlock();
    case kLastAck:
        if (acknowledged == blockNumber) {
            totalBytes += static_cast<int64_t>(blockLength);
            completed = true;
        }
        state = kEnded;
        return {};
    default:
        return {};
    }
}

std::string TftpTransferState::OnData(uint16_t number, const uint8_t* data, size_t length) {
    // A repeated DATA packet gets no answer here; if our ACK was lost, OnTimeout sends it again.
    if (state != kTransferring || number != blockNumber) return {};
    retries = 0;
    if (length > blockSize) return Fail(tftp::kIllegalOperation, "Illegal TFTP operation.");
    if (!upload->Write(data, length)) return Fail(tftp::kDiskFull, kDiskFull);
    totalBytes += static_cast<int64_t>(length);
    // Built before blockNumber moves on, as it acknowledges the block just written. If the commit
    // below fails, this ACK is dropped and the error goes out instead, so the client never hears
    // of success for a file that was not stored.
    std::string ack = Remember(tftp::BuildAck(blockNumber));
    ++blockNumber;
    if (length < blockSize) {
        uint32_t error = 0;
        bool stored = upload->Commit(error);
        upload.reset();
        if (!stored) return error == kNameTaken ? Fail(tftp::kFileExists, kFileExists) : Fail(tftp::kDiskFull, kDiskFull);
        state = kEnded;
        completed = true;
    }
    return ack;
}

std::string TftpTransferState::OnTimeout() {
    if (state == kEnded || state == kRequest) return {};
    // The first two time-outs in a row resend and the third ends the transfer; an accepted packet
    // sets the count back to 0.
    if (++retries >= kMaxRetries) {
        state = kEnded;
        file.reset();
        upload.reset(); // an unfinished upload leaves no file behind
        return {};
    }
    return lastPacket;
}
