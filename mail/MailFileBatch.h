#pragma once
// Many new message files of one mailbox folder made durable together, as a
// COPY of many messages needs them. A copy of a stored message is a second
// name of its file where the folder allows (no bytes move: the store never
// writes a complete file again); otherwise, and for new bytes, the file is
// written under the writing extension and handed to the disk at once
// without waiting. Complete then flushes each written file, names it
// (CEmailBaseFunktion::NameMailFile) and flushes the folder once. The disk
// thus takes the files together instead of one flush at a time. Files the
// batch still holds when it goes are deleted: a copy that fails half-way
// leaves nothing behind.
#include "platform/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class CStdFile;

class MailFileBatch {
public:
    // `subFolder` as for CEmailBaseFunktion::CreateMailFile ("\\User1");
    // `extension` the one the files get once complete ("mai").
    MailFileBatch(std::string subFolder, std::string extension);
    ~MailFileBatch() { Discard(); }
    MailFileBatch(const MailFileBatch&) = delete;
    MailFileBatch& operator=(const MailFileBatch&) = delete;

    // One more "In_" file holding `data`; false when it could not be written.
    bool Add(std::string_view data);
    // One more "In_" file with the bytes of the complete message file at
    // `sourcePath`, open as `source` (read from its current position to its
    // end when the file can't be linked). False when neither works.
    bool AddCopyOf(const std::string& sourcePath, CStdFile& source);
    // One more "In_" file that is a second name of the complete message
    // file at `sourcePath`; false when it can't be linked (the file is
    // gone, or the folders don't allow it), and nothing is added.
    bool AddLinkOf(const std::string& sourcePath);
    // Every written file flushed and named with the batch's extension without
    // replacing anything, then the folder flushed: afterwards all of them
    // survive a crash. False on any failure (the batch still deletes them all).
    bool Complete();
    // The files, in the order added; their final paths after Complete.
    const std::vector<std::string>& Paths() const { return paths_; }
    // The files stay (their index rows are in); the batch forgets them.
    void Keep() {
        paths_.clear();
        written_.clear();
    }
    // Deletes every file the batch holds.
    void Discard();

private:
    // A new file under the writing extension, filled by `fill`.
    bool AddWritten(const std::function<bool(CStdFile&)>& fill);

    // The store folder's open handle (-1 when it can't be had).
    int FolderFd();
    // An open handle of `sourceFolder`, the folder of the last source
    // linked (opened on first use, again when the source's folder changes).
    int SourceFolderFd(const std::string& sourceFolder);

    std::string subFolder_;
    std::string extension_;
    // The store folder, found once for all links (the setting read and the
    // path made absolute once), and open for linking into it.
    std::string folder_;
    platform::UniqueFd folderFd_;
    std::string sourceFolder_;
    platform::UniqueFd sourceFolderFd_;
    std::vector<std::string> paths_;
    // Per file: written here (still to be flushed and named) or linked.
    std::vector<bool> written_;
};
