#pragma once
// The final names that running batches (MailFileBatch) hold in their
// mailbox folders before their rows are committed. Such a file is complete
// and has its name, yet it is no new mail: the index sync leaves it to the
// batch, whose commit gives it its row. A folder is known by its device and
// inode, so two spellings of its path are one folder. Thread safe.
#include <string>
#include <unordered_set>

class MailBatchNames {
public:
    // `name` in the folder open as `folderFd` is a batch's from now on.
    static void Hold(int folderFd, const std::string& name);
    // The batch committed its row, or gave the file up.
    static void Release(int folderFd, const std::string& name);
    // The names, in lower case, that running batches hold in the folder
    // open as `folderFd` now.
    static std::unordered_set<std::string> HeldIn(int folderFd);
};
