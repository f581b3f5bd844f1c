#pragma once
// Many new message files of one mailbox folder that must appear together, as
// a COPY of many messages needs them. A copy of a stored message is a second
// name of its file where the folder allows (no bytes move: the store never
// writes a complete file again); otherwise, and for new bytes, the file is
// written and handed to the disk at once without waiting. Every file is
// made under the writing extension, which the index sync never takes in.
//   1. Complete: each written file flushed and given its final name as a
//      second name, then the folder flushed once, so that every file
//      survives a crash. A final name that another program took since the
//      number was chosen moves the file on to the next free number: the
//      row always names the batch's own file.
//   2. The caller commits the index rows, naming FinalNames, in one
//      transaction: the batch's commit point. Until then the final names
//      are the batch's (MailBatchNames), not new mail for the index sync.
//   3. Publish: the writing names go.
// A file under its writing name and its final name alike is the batch's own
// record of a name it made, so a crash costs nothing and takes nothing
// another program put there: the start deletes the final name that no row
// names, keeps the one a row names, and drops the writing name
// (MailFolderLeftovers). A crash before the commit shows nothing of the
// batch after the daemon's next start, a crash after it all of the batch.
// Files the batch still holds unpublished when it goes are deleted: a copy
// that fails half-way leaves nothing behind.
#include "foundation/CStdFile.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


class MailFileBatch {
public:
    // `subFolder` as for CEmailBaseFunktion::CreateMailFile ("\\User1");
    // `extension` the one the files get once complete ("mai").
    // `files`: how many the batch is to hold.
    MailFileBatch(std::string subFolder, std::string extension, size_t files = 1);

    // The marker an earlier version left in a folder while a large batch
    // ran: the start deletes it, and no mailbox lists it.
    static constexpr const char* kMarker = "Batch.mark";
    ~MailFileBatch() { Discard(); }
    MailFileBatch(const MailFileBatch&) = delete;
    MailFileBatch& operator=(const MailFileBatch&) = delete;

    // One more "In_" file holding `head` then `body`; false when it could
    // not be written.
    bool Add(std::string_view head, std::string_view body = {});
    // One more "In_" file that `fill` writes; false when it could not be
    // made, or `fill` answers false or a write failed.
    bool Add(const std::function<bool(CStdFile&)>& fill);
    // One more "In_" file, left open for a writer that fills it a piece at
    // a time over several steps (a large message); false when it can't be
    // made. Write adds each piece, Written ends the file.
    bool Begin();
    // Appends `piece` to the file Begin made and starts the disk on it, so
    // the flush in Complete mostly finds it done; false once a write failed.
    bool Write(std::string_view piece);
    // Ends the file Begin made; false when a write of it failed.
    bool Written() { return EndFile(true); }
    // One more "In_" file with the bytes of the complete message file at
    // `sourcePath`, open as `source` (read from its current position to its
    // end when the file can't be linked). False when neither works.
    bool AddCopyOf(const std::string& sourcePath, CStdFile& source);
    // One more "In_" file that is a second name of the complete message
    // file at `sourcePath`, given its final name at once; false when it
    // can't be linked (the file is gone, or the folders don't allow it),
    // and nothing is added.
    bool AddLinkOf(const std::string& sourcePath);
    // Every written file flushed, every file given its final name as a
    // second name (a file whose final name another process took moves on to
    // the next free number), then the folder flushed: afterwards all of
    // them survive a crash. False on any failure (the batch still deletes
    // them all).
    bool Complete();
    // Complete a piece at a time, for a batch too large for one step: each
    // call flushes (and names) one written file, until, with all of them
    // done, the last call does the rest.
    enum class Completion { kMore, kDone, kFailed };
    Completion CompleteNext();
    // The files, in the order added, under their writing names.
    const std::vector<std::string>& Paths() const { return paths_; }
    // The final names (without folder) of the files, in the same order:
    // what their index rows name. Held by the batch from Complete on.
    std::vector<std::string> FinalNames() const;
    // Once the rows naming FinalNames are committed: each file keeps only
    // its final name, and the batch forgets them. A writing name that
    // can't be deleted now goes at the daemon's next start.
    void Publish();
    // Deletes every file the batch holds.
    void Discard();

private:
    // Closes the file Begin made: handed to the disk when `filled`; false
    // when not filled or a write failed.
    bool EndFile(bool filled);
    // Gives the file `index` its final name as a second name; false when
    // it can't be made.
    bool NameFinal(size_t index);
    // Drops the final names made and the batch's hold on them.
    void DropFinalNames(bool deleteThem);
    // The store folder's open handle (-1 when it can't be had).
    int FolderFd();
    // The final name of a file of the batch.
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
    // The files under their writing names.
    std::vector<std::string> paths_;
    // The file Begin made, while it is written.
    std::unique_ptr<CStdFile> writing_;
    uint64_t writingSize_ = 0;
    // Per file: written here (flushed at Complete) or linked.
    std::vector<bool> written_;
    // Per file: its final name is made (and held).
    std::vector<bool> named_;
    // The files before this one are complete (CompleteNext).
    size_t completed_ = 0;
};
