#pragma once
// Message files taken out of a mailbox together with their index rows
// (IMAP EXPUNGE and CLOSE, POP3 QUIT). Each file is first renamed to the
// expunging extension, which the index sync never takes in; the caller
// deletes the rows in one transaction; only then are the files deleted. A
// crash before the commit leaves files whose rows still name them: the
// daemon's start gives them their names back (MailFolderLeftovers). A crash
// after it leaves files that no row names: the start deletes them. So a
// crash shows a removal whole or not at all. Files still held when the
// removal goes get their names back while its rows are not committed, and
// are deleted once they are. While a file is held, the index sync keeps
// its row (IsTaken): only the removal's commit takes the row out, so a
// removal that runs in slices is not taken out half-way by another
// session's sync.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MailFileRemoval {
public:
    // The extension of a file taken out and not yet deleted.
    static constexpr const char* kExtension = "del";

    MailFileRemoval() = default;
    // Files still held: deleted once their rows are committed, else named again.
    ~MailFileRemoval();
    MailFileRemoval(const MailFileRemoval&) = delete;
    MailFileRemoval& operator=(const MailFileRemoval&) = delete;

    // Takes the message file at `path` out of sight; false when it is
    // missing, no regular file or can't be renamed (its row must then stay).
    bool Take(const std::string& path);
    // Whether any file is taken and not yet deleted or named again.
    bool HoldsAny() const { return !taken_.empty(); }
    // Once the rows are committed: deletes every file taken.
    void Committed();
    // The same a part at a time: deletes at most `most` of the files taken;
    // true once none is left. The rest go at the next call, or when the
    // removal goes.
    bool CommittedPart(size_t most);
    // The rows not committed: every file taken gets its name back.
    void Restore();
    // The file taken last gets its name back (its row could not go).
    void RestoreLast();
    // The same for the file taken from `path`.
    void Restore(const std::string& path);

    // Whether the file `fileName` of the folder open as `folderFd` is held
    // by a removal under way (or cut by a crash): its row must stay until
    // that removal commits or gives the name back.
    static bool IsTaken(int folderFd, const std::string& fileName);

    // How often this process took message files out of their names so far
    // (a removal, a batch given up): an index sync that listed a folder
    // looks again whether its new files are still there only when this
    // count moved meanwhile.
    static uint64_t Removals();
    static void NoteRemoved();

private:
    bool committed_ = false;
    // Per file: its name, then the name it is held under.
    std::vector<std::pair<std::string, std::string>> taken_;
};
