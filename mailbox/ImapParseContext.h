#pragma once
// What one IMAP command's grammar collects while it is parsed: the command
// text (literals are taken out of it as they are read), the message set, the
// literal data and the error state; and where the handlers' reply goes.
#include "mail/ImapMessageEntry.h"

#include <cstdint>
#include <string>
#include <vector>

class ImapCommands;
struct ImapSession;

class ImapParseContext {
public:
    ImapParseContext(std::string& command, std::string& reply, std::vector<ImapMessageEntry>& selected,
                     ImapCommands& commands)
        : command(command), reply(reply), selected(selected), commands(commands) {}

    // Message numbers of the set just read: sequence numbers from first to
    // last or the UIDs in that range that exist (UID commands, the search
    // key UID). The bounds may come in either order.
    void AddNumberRange(uint64_t first, uint64_t last, bool searchSet);
    // "*": the number of messages, or the highest UID where UIDs are meant.
    uint64_t HighestMessageNumber(bool searchSet) const;
    // Fills `messages` from `numbers` and empties `numbers`.
    void ResolveMessageSet(bool searchSet);
    // Takes the literal's `size` bytes out of the command text at `position`
    // (the bytes behind its "{n}\r\n") into `strings`.
    void CaptureLiteral(uint64_t size);
    // The last literal's data; false when it doesn't fit a value.
    bool TakeLiteralString(std::string& value);

    std::string& command;
    std::string& reply;
    std::vector<ImapMessageEntry>& selected;
    ImapCommands& commands;
    // The connection's session; none in tests of the grammar alone.
    ImapSession* session = nullptr;

    bool uid = false;
    bool searchUid = false;
    std::vector<uint64_t> numbers;
    std::vector<ImapMessageEntry*> messages;
    int32_t partialFirst = -1;
    int32_t partialSecond = -1;
    std::vector<std::string> headerNames;
    // Literal data and body part numbers, in the order read.
    std::vector<std::string> strings;
    // Custom keywords of a flag list; they get their bits only when the
    // command that names them succeeds.
    std::vector<std::string> keywordNames;
    // Offset in `command` just behind the last token read.
    size_t position = 0;
    bool error = false;
    std::string errorText;

private:
    bool UidsMeant(bool searchSet) const { return (uid && !searchSet) || searchUid; }
};
