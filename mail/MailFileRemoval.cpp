/*
 * Takes message files out by renaming them, and later either deletes them or renames them back.
 * Take records each pair of names in taken_, and both the committing and the restoring calls drop
 * entries from it. Whatever is left there is the destructor's work, with committed_ choosing the
 * direction. A process-wide counter goes up with each successful Take.
 */
#include "mail/MailFileRemoval.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

bool MailFileRemoval::Take(const std::string& path) {
    const std::string native = platform::NativePath(path);
    // Only a message file: anything else under its name could not be deleted.
    struct stat info {};
    if (::lstat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string held = CEmailBaseFunktion::WithExtension(native, kExtension);
    if (!platform::RenameNoReplaceAt(AT_FDCWD, native, held)) return false;
    // Recorded only after the rename succeeded, so a restore never touches a file this object did
    // not rename.
    taken_.emplace_back(native, std::move(held));
    NoteRemoved();
    return true;
}

namespace {

std::atomic<uint64_t>& RemovalCount() {
    static std::atomic<uint64_t> count{0};
    return count;
}

} // namespace

uint64_t MailFileRemoval::Removals() { return RemovalCount().load(); }

void MailFileRemoval::NoteRemoved() { RemovalCount().fetch_add(1); }

MailFileRemoval::~MailFileRemoval() {
    // CommittedPart sets committed_ even when files remain, so a removal cut short after its
    // commit deletes the rest here.
    if (committed_)
        Committed();
    else
        Restore();
}

void MailFileRemoval::Committed() { CommittedPart(taken_.size()); }

bool MailFileRemoval::CommittedPart(size_t most) {
    committed_ = true;
    // Not flushed: a name that comes back after a crash is deleted at the start.
    const size_t count = std::min(most, taken_.size());
    // Works on the tail so that the resize drops exactly these entries: with 10 taken and most 4,
    // indexes 6 to 9 go and 6 files stay. An entry is dropped whether its deletion worked or not.
    for (size_t i = taken_.size() - count; i < taken_.size(); ++i) CStdFile::DeleteFile(taken_[i].second);
    taken_.resize(taken_.size() - count);
    return taken_.empty();
}

bool MailFileRemoval::IsTaken(int folderFd, const std::string& fileName) {
    const std::string held = CEmailBaseFunktion::WithExtension(fileName, kExtension);
    return folderFd != -1 && ::faccessat(folderFd, held.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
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
    // Drops the files whose rename failed as well, so the destructor does not try them again.
    taken_.clear();
}

void MailFileRemoval::RestoreLast() {
    if (taken_.empty()) return;
    NameAgain(taken_.back().first, taken_.back().second);
    taken_.pop_back();
}

void MailFileRemoval::Restore(const std::string& path) {
    const std::string native = platform::NativePath(path);
    const auto file = std::find_if(taken_.begin(), taken_.end(), [&native](const auto& taken) { return taken.first == native; });
    if (file == taken_.end()) return;
    NameAgain(file->first, file->second);
    taken_.erase(file);
}
