#pragma once
// Reads the index row of a new message file of one mailbox folder: its id
// line, size and date ("Received:" header, else the file's creation time),
// as the index sync takes new files in. Indexing a message is no reading of
// it: its access time stays as it is where the kernel allows that.
#include "mail/CMailDatabase.h"
#include "mail/MessageHead.h"
#include "platform/FolderSearch.h"
#include "platform/UniqueFd.h"

#include <string>
#include <vector>

class MailRowReader {
public:
    // `folderFd`: the folder `folder`, open; the reader does not own it.
    MailRowReader(std::string folder, int folderFd);

    // Appends the row of the folder's file `file` (an entry of a listing
    // without details, which takes the row's name); false when the file
    // can't be read now: it gets its row at a later sync. True without a
    // row for what is no message (a folder, FIFO, device).
    bool Read(platform::FolderEntry& file, std::vector<NewMailRow>& rows);

private:
    platform::UniqueFd Open(const std::string& name);

    std::string folder_;
    int folderFd_;
    bool keepAccessTime_ = true;
    MessageHead head_;
};
