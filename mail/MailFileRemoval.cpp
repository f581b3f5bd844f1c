#include "mail/MailFileRemoval.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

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
