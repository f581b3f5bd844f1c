#pragma once
// One FETCH or UID FETCH response while it goes out. Messages are answered
// a batch at a time as the client takes the bytes, so no more files are
// open than one batch holds. Each message's file is opened once: its size,
// its part tree and the bytes of its sections all come through that one
// descriptor, so what one response tells of a message agrees, and a
// message another session expunges after it was planned still goes out
// whole. One whose file is already gone is left out, and the command ends
// in NO (RFC 2180, section 4.1) rather than with made-up data that a
// client would keep for that UID; so is one whose file can't be read.
#include "mailbox/ImapOutput.h"
#include "mailbox/ImapParseContext.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ImapSession;
class MessageFile;

class ImapFetch {
public:
    // A batch ends after this many messages or once its files give this many bytes.
    static constexpr size_t kBatchMessages = 32;
    static constexpr uint64_t kBatchBytes = 256 * 1024;
    // The texts kept for ENVELOPE, BODY and BODYSTRUCTURE are stored, and
    // the \Seen of the rows taken into the session's list, in one
    // transaction once the last message is planned, or sooner once this
    // many wait: each commit of the index is synced.
    static constexpr size_t kStoreAfter = 1024;
    // A FETCH that sets \Seen stores it in the rows ahead of the batches,
    // so that a response never says \Seen before the row does, also when
    // the client leaves midway: first for this many messages, then for
    // twice as many each time, up to kStoreAfter. Few synced commits, and
    // the messages marked ahead are about as many as those already planned
    // (a file that can't be read after all, rare, keeps its mark).
    static constexpr size_t kFirstSeenAhead = kBatchMessages;

    // The ends of a command (after its tag) that left out messages whose
    // files are gone or could not be read; COPY ends so too. RFC 5530's
    // codes tell the client why: after an expunge a NOOP brings the news;
    // a file that could not be read may be read later.
    static constexpr const char* kGoneEnd = " NO [EXPUNGEISSUED] Some of the requested messages no longer exist\r\n";
    static constexpr const char* kUnreadableEnd =
        " NO [UNAVAILABLE] Some of the requested messages could not be read\r\n";

    // `positions`: the resolved messages, as indexes into the session's
    // list, in the order they are answered. The list must not change while
    // the response goes out (the session reads no command meanwhile).
    ImapFetch(ImapSession& session, std::vector<FetchItemSpec> items, std::vector<size_t> positions, bool uid);

    // Appends about `limit` further bytes of the response to `out`; false
    // when a file no longer gave the bytes its literal announced, which
    // leaves the response unfinishable.
    bool Fill(std::string& out, size_t limit);
    // Everything up to the completion line has been handed out.
    bool Done() const { return completed_ && output_.Empty(); }

private:
    struct Message;
    // What is left to store: texts made from the files, and the messages
    // read without PEEK (positions in the session's list).
    struct Pending {
        struct Text {
            size_t position;
            int structure;
            std::string text;
        };
        std::vector<Text> texts;
        std::vector<size_t> seen;
    };

    void PlanBatch();
    // Before a batch: \Seen in the rows of the messages it may answer and
    // of some after them (kFirstSeenAhead), where their files are there.
    void StoreSeenAhead();
    enum class Planned { kAnswered, kGone, kUnreadable };
    // `bytes` grows by the size of the file opened.
    Planned PlanMessage(size_t position, uint64_t& bytes);
    // True when the section was read from the file (it counts for \Seen).
    bool PlanSection(Message& message, const FetchSection& section, ImapOutput& output);
    std::string StructureText(Message& message, int structure);
    bool NeedsFile(const ImapMessageEntry& entry) const;
    // Stores what is pending (texts, \Seen) in the index and in the session's list.
    void Store();
    std::string Completion() const;

    ImapSession& session_;
    const std::vector<FetchItemSpec> items_;
    const std::vector<size_t> positions_;
    const bool uid_;
    // The command reads a section without PEEK in a mailbox open for writing.
    const bool setsSeen_;
    size_t next_ = 0;
    // \Seen is stored for the messages before this index into positions_.
    size_t seenAhead_ = 0;
    size_t seenAheadStep_ = kFirstSeenAhead;
    // A message was left out because its file is gone, or could not be read.
    bool gone_ = false;
    bool unreadable_ = false;
    bool completed_ = false;
    ImapOutput output_;
    Pending pending_;
};
