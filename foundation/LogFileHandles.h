#pragma once
// The log writer's open files, kept from one batch to the next: opening and
// closing a log for every batch cost a paced client an open, a status and a
// close per request. A file is looked up by its path each time (one status),
// and opened again when the path names another file than the one held: a log
// that someone renamed, removed or replaced is never written behind their back.
#include "foundation/CStdFile.h"

#include <cstdint>
#include <list>
#include <string>

class LogFileHandles {
public:
    // The file at `path`, opened for writing (made when missing); nullptr
    // when it can't be opened.
    CStdFile* Open(const std::string& path);
    // Closes every file held.
    void CloseAll() { held_.clear(); }
    size_t HeldCount() const { return held_.size(); }

    // Logs are a handful of fixed names; a few more are only opened again.
    static constexpr size_t kMaxHeld = 16;

private:
    struct Held {
        std::string path;
        uint64_t inode = 0;
        CStdFile file;
    };
    Held* Find(const std::string& path);
    Held* OpenNew(const std::string& path);

    // The most recently used first.
    std::list<Held> held_;
};
