#pragma once
// One APPEND while its message is written. The message's file is written a
// piece at a time (at most kSliceBytes a step, the disk started on each
// piece), so a large message gives its worker back between pieces. Once
// all of it is written, the file is flushed and named, its row committed
// (MailFileBatch), and only then is the APPEND answered: a
// message acknowledged is durable. A client that leaves before leaves no
// file behind.
#include "mail/MailFileBatch.h"
#include "mailbox/ImapCommandRun.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ImapAppendRun : public ImapCommandRun {
public:
    // Well under a millisecond of writing into the page cache.
    static constexpr size_t kSliceBytes = 1024 * 1024;

    // `folder`: the mailbox's folder, below the store as `subFolder`;
    // `keywords` get their bits only once the message is stored.
    ImapAppendRun(std::string folder, std::string subFolder, std::string data, uint64_t flags,
                  std::vector<std::string> keywords, int64_t date, std::string tag,
                  size_t sliceBytes = kSliceBytes);

    std::optional<std::string> Step(ImapSession& session) override;
    size_t Progress() const override { return written_; }

private:
    // The file written: its row, its name, the answer.
    std::string Store(ImapSession& session);
    std::string Failed() const;

    std::string folder_;
    std::string data_;
    uint64_t flags_;
    std::vector<std::string> keywords_;
    int64_t date_;
    std::string tag_;
    size_t sliceBytes_;
    std::string uidl_;
    MailFileBatch file_;
    bool begun_ = false;
    size_t written_ = 0;
};
