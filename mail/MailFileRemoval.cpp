#include "mail/MailFileRemoval.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

#include <fcntl.h>
#include <unistd.h>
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

MailFileRemoval::~MailFileRemoval() {
    if (committed_)
        DeleteSome(taken_.size());
    else
        Restore();
}

void MailFileRemoval::Committed() {
    RowsCommitted();
    DeleteSome(taken_.size());
}

bool MailFileRemoval::DeleteSome(size_t count) {
    // Not flushed: a name that comes back after a crash is deleted at the start.
    for (; count > 0 && !taken_.empty(); --count) {
        CStdFile::DeleteFile(taken_.back().second);
        taken_.pop_back();
    }
    return taken_.empty();
}

bool MailFileRemoval::HeldAt(int folderFd, const std::string& fileName) {
    return folderFd != -1 && ::faccessat(folderFd, CEmailBaseFunktion::WithExtension(fileName, kExtension).c_str(),
                                         F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// A message whose removal was called off gets its name back; one that can't
// is said, since the next sync drops its row.
void NameAgain(const std::string& name, const std::string& held) {
    if (!platform::RenameNoReplaceAt(AT_FDCWD, held, name))
        CServer::LogRepeatedFailure("MailFileRemoval",
                                    CLogFile::TextLine("Error naming mail file again: %s", held.c_str()));
}

} // namespace

void MailFileRemoval::Restore() {
    for (const auto& [name, held] : taken_) NameAgain(name, held);
    taken_.clear();
}

void MailFileRemoval::RestoreLast() {
    if (taken_.empty()) return;
    NameAgain(taken_.back().first, taken_.back().second);
    taken_.pop_back();
}
