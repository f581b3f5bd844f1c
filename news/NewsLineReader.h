#pragma once
// Reads the lines of a news store file (overview, group and user lists) in
// 64 KiB blocks. Writers append whole lines, so a last line without its LF
// is a line still being written (or cut by a crash) and is never handed out.
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class NewsLineReader {
public:
    // Opens the file for reading; IsOpen tells whether that worked.
    explicit NewsLineReader(const std::string& path);

    bool IsOpen() const { return static_cast<bool>(fd_); }
    // The errno of a failed open (ENOENT for a missing file); 0 when open.
    int OpenError() const { return openError_; }
    // The next complete line without CR and LF; false at the end. A line is
    // handed out whole, however long it is.
    bool Next(std::string& line);
    // True once every complete line has been handed out.
    bool AtEnd();
    // The file's size in bytes; 0 when it can't be told.
    uint64_t Size() const;
    // The stamp of the file as opened; nothing when it is not open.
    std::optional<platform::FileStamp> Stamp() const;
    // Goes on from the first line that starts at or after `offset`.
    void SeekToLineAt(uint64_t offset);

private:
    bool Fill();

    platform::UniqueFd fd_;
    int openError_ = 0;
    std::string buffer_;
    size_t consumed_ = 0;
    bool endOfFile_ = false;
};
