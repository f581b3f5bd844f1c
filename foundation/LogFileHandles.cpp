/*
 * Keeps a bounded list of open files; a pointer from Open lasts only until a later Open or
 * CloseAll drops its entry.
 */
#include "foundation/LogFileHandles.h"

#include "platform/FileSystem.h"

#include <sys/stat.h>

CStdFile* LogFileHandles::Open(const std::string& path) {
    Held* held = Find(path);
    const auto stamp = platform::StampOf(path);
    if (held != nullptr && stamp && stamp->inode == held->inode) return &held->file;
    // Gone, renamed or replaced: the path's file now is another one.
    if (held != nullptr) held_.pop_front();
    held = OpenNew(path);
    return held != nullptr ? &held->file : nullptr;
}

LogFileHandles::Held* LogFileHandles::Find(const std::string& path) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->path != path) continue;
        // Splicing moves the list node itself, so the open file and pointers to it stay valid.
        held_.splice(held_.begin(), held_, it);
        return &held_.front();
    }
    return nullptr;
}

LogFileHandles::Held* LogFileHandles::OpenNew(const std::string& path) {
    held_.emplace_front();
    Held& held = held_.front();
    held.path = path;
    held.file.OpenFile(path, win::OPEN_ALWAYS, win::GENERIC_WRITE, win::FILE_SHARE_READ);
    struct stat st{};
    if (!held.file.IsOpen() || fstat(held.file.GetHandle(), &st) != 0) {
        held_.pop_front();
        return nullptr;
    }
    held.inode = static_cast<uint64_t>(st.st_ino);
    // The new entry stands at the front, so the one used longest ago is closed.
    if (held_.size() > kMaxHeld) held_.pop_back();
    return &held;
}
