#pragma once
// A stored message file opened for reading. Everything a FETCH response
// tells of one message (its size, its part tree, the bytes of its sections)
// comes through the one descriptor, so the file is opened once, and a
// message another session expunges meanwhile still gives every byte its
// literal announced: removing the file's name doesn't end an open file.
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

class MessageFile {
public:
    // Nothing when the file is missing (`missing` then set), no regular
    // file, or can't be opened.
    static std::shared_ptr<const MessageFile> Open(const std::string& path, bool* missing = nullptr);

    // The size when it was opened (the store replaces files, it never changes one).
    uint64_t Size() const { return size_; }
    // Reads `count` bytes from `offset` into `to`; false when fewer came.
    bool ReadAt(uint64_t offset, char* to, size_t count) const;

private:
    MessageFile(platform::UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}

    const platform::UniqueFd fd_;
    const uint64_t size_;
};
