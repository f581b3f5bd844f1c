#pragma once
// What stat tells of a mailbox folder and its index "Mail3.db", and the
// stamp each folder had when its last complete sync began. While the stamp
// stays the same, no message file came or went and no row changed since it
// was taken: every name added, removed or renamed moves the folder's change
// times, every write of the index moves the file's. A sync of a folder whose
// stamp stands has nothing to take in, so it is skipped (a warm SELECT or
// POP3 login). Shared by every sync of the store: call it under the mail
// store's lock (CEmailBaseFunktion::MailStoreLock).
#include <cstdint>
#include <optional>
#include <string>

struct MailFolderStamp {
    uint64_t folderInode = 0;
    int64_t modifiedSeconds = 0, changedSeconds = 0;
    uint32_t modifiedNanoseconds = 0, changedNanoseconds = 0;
    uint64_t indexInode = 0, indexSize = 0;
    int64_t indexSeconds = 0;
    uint32_t indexNanoseconds = 0;
    bool operator==(const MailFolderStamp&) const = default;
};

namespace MailFolderStamps {

// Nothing when the folder or its index can't be looked at, or the folder
// changed too recently to tell a later change from it.
std::optional<MailFolderStamp> Of(const std::string& folder, const std::string& indexPath);

// The folder's stamp is `stamp` as its last complete sync recorded it; any
// other stamp forgets the record (the folder changed since).
bool InLine(const std::string& folder, const std::optional<MailFolderStamp>& stamp);
// A sync that began at `stamp` took in all it found.
void Record(const std::string& folder, const MailFolderStamp& stamp);

// A SELECT found no row with \Recent at the recorded stamp. \Recent comes
// only with new rows, and new rows only with a change of the folder, so the
// next SELECTs of the unchanged folder need not look through every row.
bool NoRecent(const std::string& folder);
void NoteNoRecent(const std::string& folder);

} // namespace MailFolderStamps
