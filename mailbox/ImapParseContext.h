#pragma once
// What one IMAP command's grammar collects while it is parsed: the command
// text (literals are taken out of it as they are read), the message set, the
// literal data and the error state; and where the handlers' reply goes.
#include "mail/ImapMessageEntry.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapMessageList.h"
#include "mailbox/ImapSearch.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ImapSession;

// One body section item of a FETCH: BODY[...], BODY.PEEK[...] or RFC822...
struct FetchSection {
    bool peek = false;
    bool rfc822 = false;
    // 0 the whole message, 1 HEADER, 2 HEADER.FIELDS, 3 HEADER.FIELDS.NOT, 4 TEXT, 5 MIME.
    int code = 0;
    std::vector<uint32_t> parts;
    std::vector<std::string> headerNames;
    // "<first.count>"; -1 when the item has none.
    int64_t partialFirst = -1;
    int64_t partialCount = -1;
};

// One FETCH item as the client wrote it. Every item is made for a message
// only while the response goes out (ImapFetch).
struct FetchItemSpec {
    ImapCommands::FetchItem item = ImapCommands::kFlagsItem;
    // ENVELOPE 0, BODY 1, BODYSTRUCTURE 2.
    int structure = 0;
    FetchSection section;
};

class ImapParseContext {
public:
    ImapParseContext(std::string& command, std::string& reply, ImapMessageList& selected, ImapCommands& commands)
        : command(command), reply(reply), selected(selected), commands(commands) {}

    // A range of the set just read: sequence numbers from first to last or
    // the UIDs in that range that exist (UID commands, the search key UID).
    // The bounds may come in either order; a single number is a range of one.
    void AddNumberRange(uint64_t first, uint64_t last, bool searchSet);
    // "*": the number of messages, or the highest UID where UIDs are meant.
    uint64_t HighestMessageNumber(bool searchSet) const;
    // Appends the messages of `ranges` to `messages`, in the order named,
    // each once, and empties `ranges`. However often a client names the
    // same messages, this costs one pass over the list and no more memory.
    void ResolveMessageSet(bool searchSet);
    // A message-set key of SEARCH: a node of `search` naming the messages
    // of `ranges` (UIDs after the key UID); empties `ranges`.
    size_t SearchSetKey();
    // Takes the literal's `size` bytes out of the command text at `position`
    // (the bytes behind its "{n}\r\n") into `strings`.
    void CaptureLiteral(uint64_t size);
    // The last literal's data; false when it doesn't fit a value.
    bool TakeLiteralString(std::string& value);
    // The `index`th resolved message, to be changed: a shared list becomes
    // the session's own first, and `messages` then point into it.
    ImapMessageEntry& Writable(size_t index);
    // 1 for the first message of the selected list.
    uint64_t SequenceNumber(const ImapMessageEntry* entry) const {
        return static_cast<uint64_t>(entry - selected.data()) + 1;
    }

    std::string& command;
    std::string& reply;
    ImapMessageList& selected;
    ImapCommands& commands;
    // The connection's session; none in tests of the grammar alone.
    ImapSession* session = nullptr;

    bool uid = false;
    bool searchUid = false;
    // The ranges of the set being read, as indexes [begin, end) into `selected`.
    std::vector<std::pair<size_t, size_t>> ranges;
    std::vector<const ImapMessageEntry*> messages;
    int64_t partialFirst = -1;
    int64_t partialSecond = -1;
    std::vector<std::string> headerNames;
    // Literal data and body part numbers, in the order read.
    std::vector<std::string> strings;
    // Custom keywords of a flag list; they get their bits only when the
    // command that names them succeeds.
    std::vector<std::string> keywordNames;
    // FETCH: the items in the client's order, whether one is UID.
    std::vector<FetchItemSpec> fetchItems;
    bool uidItem = false;
    // SEARCH: the keys as a tree.
    ImapSearch search;
    // Offset in `command` just behind the last token read.
    size_t position = 0;
    bool error = false;
    std::string errorText;

private:
    bool UidsMeant(bool searchSet) const { return (uid && !searchSet) || searchUid; }
};
