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
#include "mailbox/ImapMailboxHolds.h"
#include "mailbox/ImapOutput.h"
#include "mailbox/ImapParseContext.h"
#include "server/SliceBudget.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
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
    // The \Seen of the responses sent and the texts kept for ENVELOPE, BODY
    // and BODYSTRUCTURE are stored together before the completion, or once
    // this many of either wait: each commit of the index is synced.
    static constexpr size_t kStoreAfter = 1024;
    // While the client reads slower than the response goes out, what it was
    // handed whole is stored once this long has passed since the response
    // began or was last stored: a quick reader pays no store for its pauses.
    static constexpr std::chrono::milliseconds kStallStoreGap{1000};
    // One step's share of the work (BeginSlice): a response over many
    // messages is planned and sent over many steps, the worker given back
    // between them, as a sliced command does (ImapCommandRun).
    static constexpr size_t kSliceMessages = 256;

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
    // A response left before its completion (the client went, a file
    // failed) stores the \Seen of what was sent whole (see Sent).
    ~ImapFetch();
    ImapFetch(const ImapFetch&) = delete;
    ImapFetch& operator=(const ImapFetch&) = delete;

    // Begins a step's share: Fill plans no further message once this slice
    // planned kSliceMessages or spent its SliceBudget, unless it has appended
    // nothing yet.
    void BeginSlice();
    // The slice began last has had its share.
    bool SliceSpent() const;
    // Appends about `limit` further bytes of the response to `out`; false
    // when a file no longer gave the bytes its literal announced, which
    // leaves the response unfinishable. A call means that everything the
    // calls before it appended was handed to the socket.
    bool Fill(std::string& out, size_t limit);
    // Of the bytes the last call of Fill appended, the first `bytes` were
    // handed to the socket: told before a response is left unfinished.
    void Sent(size_t bytes);
    // The socket took none of the rest of the bytes the last call of Fill
    // appended, after their first `bytes`: the client is slow, or gone
    // without a word. The \Seen of what it was handed whole is stored once
    // kStallStoreGap allows, so it holds for the other sessions meanwhile
    // and however the connection ends. Answers how long until then, when
    // that is still to come: the caller looks again no later.
    std::optional<std::chrono::milliseconds> Stalled(size_t bytes);
    // Everything up to the completion line has been handed out.
    bool Done() const { return completed_ && output_.Empty(); }
    // The response keeps `hold` of the session's mailbox until it goes
    // (after the \Seen of what was sent is stored).
    void Keep(ImapMailboxHolds::Hold hold) { hold_ = std::move(hold); }

private:
    struct Message;
    // One planned response of a batch.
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
    // A response that says \Seen, until it was handed out whole: where it
    // ends in the bytes of the whole response.
    struct Announced {
        uint64_t end;
        size_t position;
    };

    // Plans the next batch and queues its responses; the slice's share ends
    // a batch early, after its first message.
    void PlanBatch();
    enum class Planned { kAnswered, kGone, kUnreadable };
    // `bytes` grows by the size of the file opened.
    Planned PlanMessage(Answer& answer, uint64_t& bytes);
    void Queue(Answer& answer);
    // True when the section was read from the file (it counts for \Seen).
    bool PlanSection(Message& message, const FetchSection& section, ImapOutput& output);
    std::string StructureText(Message& message, int structure);
    bool NeedsFile(const ImapMessageEntry& entry) const;
    // The responses that end within the first `bytes` of the whole response were sent.
    void SentUpTo(uint64_t bytes);
    // Stores the pending texts and the \Seen of the responses sent in one
    // commit, in the index and in the session's list; what could not be
    // stored waits for the next store.
    void Store();
    bool Stored(const std::vector<Text>& texts, const std::vector<size_t>& seen);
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
    // The slice begun last, a message per unit. Until one is begun, Fill
    // has no share to keep to.
    std::optional<SliceBudget> slice_;
    // Bytes of the response appended by Fill so far, and before its last call began.
    uint64_t appended_ = 0;
    uint64_t lastCallStart_ = 0;
    // \Seen is stored only for a response handed to the socket whole: a
    // client that leaves midway has nothing marked that it was not sent.
    // What was announced is stored before the completion, when the client
    // falls behind (Stalled) and when the connection ends; a crash before
    // that leaves those messages unseen, which a client sets again.
    std::deque<Announced> announced_;
    std::vector<size_t> sent_;
    std::vector<Text> pendingTexts_;
    // When the last store ended, or the response began; whether it failed.
    std::chrono::steady_clock::time_point lastStore_;
    bool storeFailed_ = false;
    ImapMailboxHolds::Hold hold_;
};
