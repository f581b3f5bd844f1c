// IMAP command lines (tag taken off) through the lexer and the grammar, with
// a five-message mailbox for the message sets; mailbox names through the
// modified UTF-7 codec.
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapMessageList.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapSearchMessage.h"
#include "mailbox/ImapParser.h"
#include "mailbox/ModifiedUtf7.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Stands in for the server's command handlers while the parser runs: no mailbox is opened or
// changed. Handlers given a mailbox name pass it to the codec, Search evaluates its tree, and the
// others drop their arguments.
class Ignore : public ImapCommands {
public:
    void Simple(ImapParseContext&, int) override {}
    void Authenticate(ImapParseContext&, const std::string&) override {}
    void Mailbox(ImapParseContext&, int, const std::string& name) override { Names(name); }
    void Rename(ImapParseContext&, const std::string& from, const std::string& to) override {
        Names(from);
        Names(to);
    }
    // The pattern takes the same way as a name, so the codec also meets list wildcards such as *
    // and %.
    void List(ImapParseContext&, int, const std::string& reference, const std::string& pattern) override {
        Names(reference);
        Names(pattern);
    }
    void Status(ImapParseContext&, const std::string& name, uint32_t) override { Names(name); }
    void Copy(ImapParseContext&, const std::string& name) override { Names(name); }
    void Append(ImapParseContext&, const std::string& name, uint64_t, const std::string&) override { Names(name); }
    void Fetch(ImapParseContext&) override {}
    void Store(ImapParseContext&, int, bool, uint64_t) override {}
    // The search tree is evaluated for a message whose file doesn't exist.
    void Search(ImapParseContext& context) override {
        ImapMessageEntry entry;
        entry.Flags = 33;
        ImapSearchMessage message(entry, 1, "/nonexistent/In_00001.mai");
        // The verdict is dropped; what counts is that the tree built from the input can be walked
        // to its end.
        context.search.EvaluateSearch(message);
        context.search.Describe();
    }
    void AddFetchItem(ImapParseContext&, FetchItem, int, int, int) override {}

private:
    // Taken by value because the callers hold const references: the codec works on a copy, and the
    // parser's string stays untouched.
    static void Names(std::string name) {
        DecodeModifiedUtf7(name);
        EncodeModifiedUtf7(name);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string command(reinterpret_cast<const char*>(data), size);
    std::string reply;
    std::vector<ImapMessageEntry> messages(5);
    // UIDs run 10, 20, 30, 40, 50 against positions 1 to 5, so no UID equals a position and sets
    // can fall into gaps.
    for (size_t i = 0; i < messages.size(); ++i) messages[i].ImapUid = static_cast<int64_t>(10 * (i + 1));
    ImapMessageList selected(std::move(messages));
    Ignore commands;
    // Declared last and so destroyed first: the command, reply, list and handlers passed in
    // outlive it.
    ImapParseContext context(command, reply, selected, commands);
    ImapParser::Parse(context);
    return 0;
}
