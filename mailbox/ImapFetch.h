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
    // The texts kept for ENVELOPE, BODY and BODYSTRUCTURE are stored with
    // the next batch's \Seen, or on their own once the last message is
    // planned or this many wait: each commit of the index is synced.
    static constexpr size_t kStoreAfter = 1024;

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
    // leaves the response unfinishable. A command that sets \Seen ends a
    // call at a batch's end, once it appended something: the next batch is
    // marked only after the caller handed all before it on, so a client that
    // leaves has no more marked than it was sent and the one batch in flight.
    bool Fill(std::string& out, size_t limit);
    // Everything up to the completion line has been handed out.
    bool Done() const { return completed_ && output_.Empty(); }

private:
    struct Message;
    // One planned response of a batch, queued once the batch's \Seen is stored.
    struct Answer {
        size_t position;
        std::vector<ImapOutput> items;
        // The session's flags when it was planned.
        int64_t flags = 0;
        // A body section without PEEK was read for it: it sets \Seen.
        bool setsSeen = false;
    };
    // A text made from a file, waiting to be stored.
    struct Text {
        size_t position;
        int structure;
        std::string text;
    };

    // Plans the next batch, stores the \Seen its responses will say, then
    // queues them: a response says \Seen only once its row holds it, and
    // no message after the batch is marked before its own batch is queued.
    void PlanBatch();
    enum class Planned { kAnswered, kGone, kUnreadable };
    // `bytes` grows by the size of the file opened.
    Planned PlanMessage(Answer& answer, uint64_t& bytes);
    // `marked`: its row holds the \Seen it set.
    void Queue(Answer& answer, bool marked);
    // True when the section was read from the file (it counts for \Seen).
    bool PlanSection(Message& message, const FetchSection& section, ImapOutput& output);
    std::string StructureText(Message& message, int structure);
    bool NeedsFile(const ImapMessageEntry& entry) const;
    // Stores the pending texts and \Seen of `seen` (positions in the
    // session's list) in one commit, in the index and in the session's
    // list; answers the positions whose rows hold \Seen once it went through.
    std::vector<size_t> Store(const std::vector<size_t>& seen);
    std::string Completion() const;

    ImapSession& session_;
    const std::vector<FetchItemSpec> items_;
    const std::vector<size_t> positions_;
    const bool uid_;
    // The command reads a section without PEEK in a mailbox open for writing.
    const bool setsSeen_;
    size_t next_ = 0;
    // A message was left out because its file is gone, or could not be read.
    bool gone_ = false;
    bool unreadable_ = false;
    bool completed_ = false;
    ImapOutput output_;
    std::vector<Text> pendingTexts_;
};
