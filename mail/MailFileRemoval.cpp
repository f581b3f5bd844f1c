#include "mail/MailFileRemoval.h"

#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>

bool MailFileRemoval::Take(const std::string& path) {
    const std::string native = platform::NativePath(path);
    // Only a message file: anything else under its name could not be deleted.
    struct stat info {};
    if (::lstat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string held = CEmailBaseFunktion::WithExtension(native, kExtension);
    if (!platform::RenameNoReplaceAt(AT_FDCWD, native, held)) return false;
    taken_.emplace_back(native, std::move(held));
    return true;
}

void MailFileRemoval::Committed() {
    // Not flushed: a name that comes back after a crash is deleted at the start.
    for (const auto& [name, held] : taken_) CStdFile::DeleteFile(held);
    taken_.clear();
}

void MailFileRemoval::Restore() {
    for (const auto& [name, held] : taken_) platform::RenameNoReplaceAt(AT_FDCWD, held, name);
    taken_.clear();
}

void MailFileRemoval::RestoreLast() {
    if (taken_.empty()) return;
    platform::RenameNoReplaceAt(AT_FDCWD, taken_.back().second, taken_.back().first);
    taken_.pop_back();
}
