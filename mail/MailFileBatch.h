#pragma once
// Many new message files of one mailbox folder that must appear together, as
// a COPY of many messages needs them. A copy of a stored message is a second
// name of its file where the folder allows (no bytes move: the store never
// writes a complete file again); otherwise, and for new bytes, the file is
// written and handed to the disk at once without waiting. Every file is made
// under the writing extension, which the index sync never takes in:
//   1. Add..., then Complete: each written file flushed, the folder flushed
//      once, so that every file survives a crash; none is visible yet.
//   2. The caller commits the index rows, naming FinalNames.
//   3. Publish gives each file its final name.
// A crash before the rows' commit leaves only writing files, which the
// daemon's start deletes (MailFolderLeftovers); a crash after it leaves
// files the rows name, which the start and the next sync of the folder name
// as the rows say. The folder thus shows all of the batch or none of it.
// Files the batch still holds unpublished when it goes are deleted: a copy
// that fails half-way leaves nothing behind.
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

    // One more "In_" file holding `head` then `body`; false when it could
    // not be written.
    bool Add(std::string_view head, std::string_view body = {});
    // One more "In_" file that `fill` writes; false when it could not be
    // made, or `fill` answers false or a write failed.
    bool Add(const std::function<bool(CStdFile&)>& fill);
    // One more "In_" file with the bytes of the complete message file at
    // `sourcePath`, open as `source` (read from its current position to its
    // end when the file can't be linked). False when neither works.
    bool AddCopyOf(const std::string& sourcePath, CStdFile& source);
    // One more "In_" file that is a second name of the complete message
    // file at `sourcePath`; false when it can't be linked (the file is
    // gone, or the folders don't allow it), and nothing is added.
    bool AddLinkOf(const std::string& sourcePath);
    // Every written file flushed, each final name made sure to be free (a
    // file whose final name another process took moves on to the next free
    // number), then the folder flushed: afterwards all of them survive a
    // crash, still under the writing extension. False on any failure (the
    // batch still deletes them all).
    bool Complete();
    // The files, in the order added, where they are now.
    const std::vector<std::string>& Paths() const { return paths_; }
    // The names (without folder) the files get at Publish, in the same
    // order: what their index rows name.
    std::vector<std::string> FinalNames() const;
    // Once the rows naming FinalNames are committed: each file takes its
    // final name, and the batch forgets them. A file that can't be renamed
    // now (logged) stays under the writing extension; its row keeps it, and
    // the folder's next sync or the daemon's next start names it.
    void Publish();
    // Deletes every file the batch holds.
    void Discard();

private:
    // The store folder's open handle (-1 when it can't be had).
    int FolderFd();
    // The name a file of the batch gets at Publish.
    std::string FinalNameOf(const std::string& path) const;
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
