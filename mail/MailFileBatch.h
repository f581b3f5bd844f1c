#pragma once
// Many new message files of one mailbox folder made durable together, as a
// COPY of many messages needs them: all are written first under the
// writing extension (numbers taken in a row, the folder listed once), each
// handed to the disk at once without waiting, then each is flushed, renamed
// to its real extension, and the folder flushed once. The disk thus takes
// the files together instead of one flush at a time (a third of the time
// per file). Files the batch still holds when it goes are deleted:
// a copy that fails half-way leaves nothing behind.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class MailFileBatch {
public:
    // `subFolder` as for CEmailBaseFunktion::CreateMailFile ("\\User1");
    // `extension` the one the files get once complete ("mai").
    MailFileBatch(std::string subFolder, std::string extension)
        : subFolder_(std::move(subFolder)), extension_(std::move(extension)) {}
    ~MailFileBatch() { Discard(); }
    MailFileBatch(const MailFileBatch&) = delete;
    MailFileBatch& operator=(const MailFileBatch&) = delete;

    // One more "In_" file holding `data`; false when it could not be written.
    bool Add(std::string_view data);
    // Every file flushed and renamed to the batch's extension without
    // replacing anything, then the folder flushed: afterwards all of them
    // survive a crash. False on any failure (the batch still deletes them all).
    bool Complete();
    // The files, in the order added; their final paths after Complete.
    const std::vector<std::string>& Paths() const { return paths_; }
    // The files stay (their index rows are in); the batch forgets them.
    void Keep() { paths_.clear(); }
    // Deletes every file the batch holds.
    void Discard();

private:
    std::string subFolder_;
    std::string extension_;
    std::vector<std::string> paths_;
    uint32_t lastNumber_ = 0;
};
