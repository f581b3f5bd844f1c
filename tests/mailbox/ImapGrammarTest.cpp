// The IMAP command grammar, driven through a recorder of the handler calls.
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapParser.h"
#include "mailbox/ImapTokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks what the IMAP command parser hands to its handlers, without running a real command. The
// recorder turns each handler call into one line of text, and Parse runs a command string against
// a mailbox of five messages and returns those lines with the parser's return value and error
// text. The tables pair a command with the exact lines expected, in order, and a refused command
// expects none. The single tests below them look at what a list of calls can't show: the reading
// position, the error text, and whether the parser stopped early.
class Recorder : public ImapCommands {
public:
    std::vector<std::string> calls;

    void Simple(ImapParseContext& context, int command) override {
        // The position shows how far the input had been read when the handler ran, which the LOGIN
        // and NOOP tests below rely on.
        calls.push_back("simple " + std::to_string(command) + " at " + std::to_string(context.position));
    }
    void Authenticate(ImapParseContext&, const std::string& mechanism) override {
        calls.push_back("auth " + mechanism);
    }
    void Mailbox(ImapParseContext&, int command, const std::string& name) override {
        calls.push_back("mailbox " + std::to_string(command) + " [" + name + "]");
    }
    void Rename(ImapParseContext&, const std::string& from, const std::string& to) override {
        calls.push_back("rename [" + from + "] [" + to + "]");
    }
    void List(ImapParseContext&, int, const std::string& reference, const std::string& pattern) override {
        calls.push_back("list [" + reference + "] [" + pattern + "]");
    }
    void Status(ImapParseContext&, const std::string& name, uint32_t items) override {
        calls.push_back("status [" + name + "] " + std::to_string(items));
    }
    void Copy(ImapParseContext& context, const std::string& name) override {
        calls.push_back("copy " + Messages(context) + " [" + name + "]");
    }
    void Append(ImapParseContext& context, const std::string& name, uint64_t flags, const std::string& date) override {
        // The message text is the first collected string. An empty literal and no string at all
        // both print as "[]", so this line can't tell them apart.
        calls.push_back("append [" + name + "] " + std::to_string(flags) + " [" + date + "] [" +
                        (context.strings.empty() ? "" : context.strings.front()) + "]" + Keywords(context));
    }
    void Fetch(ImapParseContext& context) override {
        std::string text = "fetch " + Messages(context);
        for (const std::string& s : context.strings) text += " part " + s;
        for (const std::string& h : context.headerNames) text += " header " + h;
        // A negative first value means no partial range was written. Zero has to pass, since
        // "<0.100>" starts at 0.
        if (context.partialFirst >= 0)
            text += " partial " + std::to_string(context.partialFirst) + "." + std::to_string(context.partialSecond);
        calls.push_back(text);
    }
    void Store(ImapParseContext& context, int mode, bool silent, uint64_t flags) override {
        calls.push_back("store " + Messages(context) + " mode " + std::to_string(mode) + " silent " +
                        std::to_string(silent) + " flags " + std::to_string(flags) + Keywords(context));
    }
    void Search(ImapParseContext& context) override { calls.push_back("search " + context.search.Describe()); }
    void AddFetchItem(ImapParseContext&, FetchItem item, int peek, int section, int rfc822) override {
        calls.push_back("item " + std::to_string(item) + " " + std::to_string(peek) + " " + std::to_string(section) +
                        " " + std::to_string(rfc822));
    }

private:
    static std::string Messages(ImapParseContext& context) {
        std::string text = "{";
        // Messages print by UID, not by number, so "COPY 2,4" shows as "{ 20 40 }". An empty set
        // prints as "{ }".
        for (const ImapMessageEntry* entry : context.messages) text += " " + std::to_string(entry->ImapUid);
        return text + " }";
    }
    static std::string Keywords(ImapParseContext& context) {
        std::string text;
        for (const std::string& k : context.keywordNames) text += " kw " + k;
        return text;
    }
};

// Five messages with UIDs 10, 20, 30, 40, 50.
std::vector<ImapMessageEntry> Mailbox() {
    std::vector<ImapMessageEntry> list(5);
    for (size_t i = 0; i < list.size(); ++i) list[i].ImapUid = static_cast<int64_t>(10 * (i + 1));
    return list;
}

struct Parsed {
    std::vector<std::string> calls;
    bool failedEarly = false;
    std::string errorText;
};

// Each call builds its own recorder, message list and context, so nothing carries over from one
// command to the next. The calls and error text are copied out because their owners end with this
// function.
Parsed Parse(std::string command) {
    Recorder recorder;
    std::string reply;
    ImapMessageList selected(Mailbox());
    ImapParseContext context(command, reply, selected, recorder);
    Parsed parsed;
    parsed.failedEarly = ImapParser::Parse(context);
    parsed.calls = recorder.calls;
    parsed.errorText = context.errorText;
    return parsed;
}

struct Case {
    // The case holds a bare pointer, so the text behind it must outlive the test run. Literals do,
    // and so does kRepeatedRanges, which has static storage.
    const char* command;
    std::vector<std::string> calls; // empty: refused
};

using imap_token::kCreate;
using imap_token::kSelect;

// The command numbers come from the token header as text, so the expected lines follow if the
// tokens are renumbered.
const std::string S = std::to_string(kSelect);
const std::string C = std::to_string(kCreate);

class GrammarTable : public ::testing::TestWithParam<Case> {};

TEST_P(GrammarTable, CallsTheHandlersWithTheValuesWritten) {
    const Case& c = GetParam();
    // The whole list is compared, so an extra, missing or reordered call fails the case as much as
    // a wrong value.
    EXPECT_EQ(Parse(c.command).calls, c.calls) << c.command;
}

// Command words match in either case while the mailbox name keeps the case it was written in. A
// literal takes exactly its count of bytes, so "{5}" accepts "ab cd" with its space, where the
// bare "a b" is refused. STATUS items arrive combined in one number: the two asked for here give
// 17, which is 16 + 1.
INSTANTIATE_TEST_SUITE_P(
    Names, GrammarTable,
    ::testing::Values(
        Case{"SELECT INBOX", {"mailbox " + S + " [INBOX]"}},
        Case{"select inbox", {"mailbox " + S + " [inbox]"}},
        // Names as RFC clients write them: keywords, dots, numbers, escapes.
        Case{"SELECT INBOX.Sent", {"mailbox " + S + " [INBOX.Sent]"}},
        Case{"SELECT \"INBOX.Sent\"", {"mailbox " + S + " [INBOX.Sent]"}},
        Case{"SELECT Sent.2020", {"mailbox " + S + " [Sent.2020]"}},
        Case{"SELECT 2024", {"mailbox " + S + " [2024]"}},
        Case{"SELECT 2024.old", {"mailbox " + S + " [2024.old]"}},
        Case{"CREATE Flags", {"mailbox " + C + " [Flags]"}},
        Case{"CREATE text", {"mailbox " + C + " [text]"}},
        Case{"CREATE \"a \\\"b\\\" \\\\c\"", {"mailbox " + C + " [a \"b\" \\c]"}},
        Case{"CREATE {5}\r\nab cd", {"mailbox " + C + " [ab cd]"}},
        Case{"CREATE \"unclosed", {}},
        Case{"CREATE a b", {}},
        Case{"RENAME Sent \"Old Sent\"", {"rename [Sent] [Old Sent]"}},
        Case{"LIST \"\" *", {"list [] [*]"}},
        Case{"LIST \"\" INBOX.%", {"list [] [INBOX.%]"}},
        Case{"LIST INBOX Sent*", {"list [INBOX] [Sent*]"}},
        Case{"LSUB \"\" \"%/%\"", {"list [] [%/%]"}},
        Case{"STATUS Work (UNSEEN MESSAGES)", {"status [Work] 17"}},
        Case{"AUTHENTICATE LOGIN", {"auth LOGIN"}},
        Case{"AUTHENTICATE CRAM-MD5", {"auth CRAM-MD5"}}));

// A set that names the whole mailbox thousands of times.
const std::string kRepeatedRanges = [] {
    // The leading 3 puts UID 30 first, the first "1:*" adds 10, 20, 40 and 50, and the other 4999
    // ranges add nothing. The command is about 20,000 characters long, so it also tries the parser
    // on a very long set.
    std::string command = "COPY 3";
    for (int n = 0; n < 5000; ++n) command += ",1:*";
    return command + " Trash";
}();

// In "4,2,5:3,1:2,3" the 4 and 2 give 40 and 20, the reversed range runs upwards and adds 30 and
// 50 while skipping 40, "1:2" adds 10, and the last 3 is already there. "100:*" becomes 50 to 100
// because the highest UID is 50, so it still finds that message. A set that matches nothing
// reaches the handler empty and is not refused.
INSTANTIATE_TEST_SUITE_P(
    MessageSets, GrammarTable,
    ::testing::Values(
        Case{"COPY 2,4 Trash", {"copy { 20 40 } [Trash]"}},
        // Ranges in either order; "*" is the last message or the highest UID.
        Case{"COPY 5:3 Trash", {"copy { 30 40 50 } [Trash]"}},
        Case{"COPY 3:* Trash", {"copy { 30 40 50 } [Trash]"}},
        Case{"COPY 4:9 Trash", {"copy { 40 50 } [Trash]"}},
        Case{"UID COPY 1:* Trash", {"copy { 10 20 30 40 50 } [Trash]"}},
        Case{"UID COPY 15:35 Trash", {"copy { 20 30 } [Trash]"}},
        Case{"UID COPY 100:* Trash", {"copy { 50 } [Trash]"}},
        Case{"UID COPY Trash", {"copy { } [Trash]"}},
        Case{"COPY 0 Trash", {"copy { } [Trash]"}},
        // In the order named, each message once, however often and in
        // whatever overlapping ranges it is named.
        Case{"COPY 4,2,5:3,1:2,3 Trash", {"copy { 40 20 30 50 10 } [Trash]"}},
        Case{"COPY 2:3,5,1:* Trash", {"copy { 20 30 50 10 40 } [Trash]"}},
        Case{"UID COPY 40,20:30,15:45,1:*,* Trash", {"copy { 40 20 30 10 50 } [Trash]"}},
        Case{kRepeatedRanges.c_str(), {"copy { 30 10 20 40 50 } [Trash]"}}));

// The mode is 0 for FLAGS, 1 for +FLAGS and 2 for -FLAGS. System flags add up as bits: \Seen alone
// is 1, so 257 is \Seen plus 256 for $Forwarded. A client may not set \Recent, and naming it
// refuses the whole STORE.
INSTANTIATE_TEST_SUITE_P(
    Flags, GrammarTable,
    ::testing::Values(
        Case{"STORE 1 +FLAGS.SILENT (\\Seen $Forwarded)", {"store { 10 } mode 1 silent 1 flags 257"}},
        Case{"STORE 1 FLAGS ()", {"store { 10 } mode 0 silent 0 flags 0"}},
        Case{"STORE 1 -FLAGS \\Deleted", {"store { 10 } mode 2 silent 0 flags 8"}},
        Case{"STORE 1 FLAGS (\\Recent)", {}},
        Case{"UID STORE +FLAGS (\\Seen)", {"store { } mode 1 silent 0 flags 1"}},
        // Keywords are named to the handler; the grammar registers none.
        Case{"STORE 1 +FLAGS (Project $Junk)", {"store { 10 } mode 1 silent 0 flags 0 kw Project kw $Junk"}},
        Case{"APPEND Sent (\\Seen Project) \"17-Jul-1996 02:44:25 +0200\" {4}\r\nbody",
             {"append [Sent] 1 [17-Jul-1996 02:44:25 +0200] [body] kw Project"}},
        Case{"APPEND {4}\r\nSent {2}\r\nhi", {"append [Sent] 0 [] [hi]"}},
        Case{"APPEND INBOX {0}\r\n", {"append [INBOX] 0 [] []"}}));

// Each item is reported as soon as it is parsed, and the closing fetch line comes last with the
// messages. ALL is a shorthand that expands into four items. The part numbers of "1.2" arrive as
// separate strings, outermost first.
INSTANTIATE_TEST_SUITE_P(
    Fetch, GrammarTable,
    ::testing::Values(
        Case{"FETCH 1:* ALL", {"item 0 0 0 0", "item 1 0 0 0", "item 2 0 0 0", "item 3 0 0 0",
                               "fetch { 10 20 30 40 50 }"}},
        Case{"FETCH 1 (UID RFC822.SIZE)", {"item 5 0 0 0", "item 2 0 0 0", "fetch { 10 }"}},
        Case{"FETCH 1 BODY.PEEK[1.2.MIME]<0.100>", {"item 6 1 25 0", "fetch { 10 } part 1 part 2 partial 0.100"}},
        Case{"FETCH 1 BODY[HEADER.FIELDS (FROM TO)]", {"item 6 0 2 0", "fetch { 10 } header FROM header TO"}},
        Case{"FETCH 5:3 FLAGS", {"item 0 0 0 0", "fetch { 30 40 50 }"}}));

// Keys side by side are joined in pairs from the left, so three keys give "((a b) c)". NOT applies
// to the next key alone, and OR to the next two. Flag tests carry a bit mask, and an unknown
// keyword gives mask 0 instead of refusing the search. UIDs are turned into message numbers: "UID
// 20:30" becomes "SET{ 2 3 }".
INSTANTIATE_TEST_SUITE_P(
    Search, GrammarTable,
    ::testing::Values(
        Case{"SEARCH SUBJECT \"new\"", {"search SUBJECT[new]"}},
        Case{"SEARCH SUBJECT new", {"search SUBJECT[new]"}},
        Case{"SEARCH SINCE 1-Feb-1994", {"search SINCE[1-Feb-1994]"}},
        Case{"SEARCH OR FROM a TO b", {"search OR(FROM[a],TO[b])"}},
        Case{"SEARCH NOT SEEN", {"search NOT ANY(1)"}},
        Case{"SEARCH NOT FROM x", {"search NOT FROM[x]"}},
        Case{"SEARCH OR (SEEN FROM a) NOT (b.c)", {}},
        Case{"SEARCH OR (SEEN FROM a) NOT TO b.c", {"search OR((ANY(1) FROM[a]),NOT TO[b.c])"}},
        Case{"SEARCH UNSEEN 2:* HEADER X-A \"(\"", {"search ((NONE(1) SET{ 2 3 4 5 }) HEADER[X-A][(])"}},
        Case{"SEARCH UID 20:30 UNSEEN", {"search (SET{ 2 3 } NONE(1))"}},
        Case{"SEARCH NEW KEYWORD unknown UNKEYWORD unknown", {"search (((ANY(32) NONE(1)) ANY(0)) NONE(0))"}},
        Case{"SEARCH CHARSET UTF-8 ALL", {"search ALL"}}));

TEST(ImapGrammar, LoginLeavesTheRestOfTheLineUntokenized) {
    const Parsed parsed = Parse("LOGIN user \"pa ss\" \x7f");
    ASSERT_EQ(parsed.calls.size(), 1u);
    // Position 5 is the length of "LOGIN", so the handler gets the line from the space onwards.
    // The illegal \x7f further on is not reached, and no early failure follows.
    EXPECT_EQ(parsed.calls[0], "simple " + std::to_string(imap_token::kLogin) + " at 5");
    EXPECT_FALSE(parsed.failedEarly);
}

TEST(ImapGrammar, ACompleteCommandBeforeAnIllegalCharacterStillRuns) {
    const Parsed parsed = Parse("NOOP\x7f");
    // The parser needs the token after NOOP to know the command is complete, so it has read four
    // letters and the illegal character, five in all, when the handler runs. A recorded call
    // therefore doesn't mean the parse succeeded.
    EXPECT_EQ(parsed.calls, std::vector<std::string>{"simple " + std::to_string(imap_token::kNoop) + " at 5"});
    EXPECT_TRUE(parsed.failedEarly);
    EXPECT_EQ(parsed.errorText, "Unrecognized Token in IMAP command: \"\x7f\"");
}

TEST(ImapGrammar, NestingIsBoundedByTheParserStack) {
    std::string command = "SEARCH ";
    // With 97 NOTs the search still fits on the parser's stack; the 98th, added below, is the
    // first to overflow it. Grammar changes that use more stack per level will move this limit.
    for (int i = 0; i < 97; ++i) command += "NOT ";
    Parsed parsed = Parse(command + "ALL");
    EXPECT_EQ(parsed.calls.back().substr(0, 11), "search NOT ");
    EXPECT_EQ(parsed.errorText, "");

    parsed = Parse(command + "NOT ALL");
    EXPECT_TRUE(parsed.calls.empty());
    EXPECT_EQ(parsed.errorText, "Giving up.  IMAP-Parser stack overflow.");
}

TEST(ImapGrammar, SyntaxErrorsNameNoHandlerAndSayWhy) {
    // The parenthesis can't start a mailbox name, so the parser gives up with input still unread,
    // which counts as early.
    const Parsed early = Parse("SELECT ( x");
    EXPECT_TRUE(early.calls.empty());
    EXPECT_TRUE(early.failedEarly);
    EXPECT_EQ(early.errorText, "Giving up.  IMAP-Parser is hopelessly lost...");
    // A command cut short is found only at its end: not an early failure.
    const Parsed late = Parse("RENAME a");
    EXPECT_TRUE(late.calls.empty());
    EXPECT_FALSE(late.failedEarly);
}

TEST(ImapGrammar, ValuesBeyondTheirSlotFailTheCommand) {
    // The limit holds for a bare word and a literal alike. A name of 255 characters passes and one
    // of 300 is refused as a whole, not cut to fit.
    const std::string longName(300, 'a');
    EXPECT_TRUE(Parse("CREATE " + longName).calls.empty());
    EXPECT_TRUE(Parse("CREATE {300}\r\n" + longName).calls.empty());
    EXPECT_EQ(Parse("CREATE " + longName.substr(0, 255)).calls.size(), 1u);
}

} // namespace
