/*
 * Plays an NNTP server against a CFetchNews job without a network: scripted replies go in and the
 * commands the job would send come out. SetUp lays out a group folder and its Import.adb entry,
 * Start gives the job its settings and a fresh dialogue state, and Reply feeds one complete server
 * answer to the state's reader before ProcessNntpReply picks the next command. ToGroup runs the
 * fixed opening up to GROUP, and ArticleDone stands in for the arrival of an article. The last
 * tests call the storing functions directly and look at the files they leave.
 */
#include "news/CFetchNews.h"
#include "NewsStoreFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// One job with its dialogue record, driven by scripted server replies.
class FetchNewsDialogue : public NewsStoreFixture {
protected:
    void SetUp() override {
        NewsStoreFixture::SetUp();
        Folder("up.group");
        // The description is filled in, so the job skips LIST NEWSGROUPS. Tests that want that
        // step overwrite this entry with an empty description before Start.
        Write("Import.adb", "240601 000000 up.group Y N \"known\"\r\n");
    }

    // Replaces the whole dialogue state but leaves the files alone, so one test can run several
    // dialogues against the same store.
    void Start(int budget, const std::string& user = "", const std::string& password = "") {
        job.SetGroup("news.test", budget, 0, "up.group", user, password);
        state = NewsFetchState();
        state.readMode = NewsFetchState::kSingleLine;
    }

    // The server's reply to the last command: the command the job sends next.
    std::string Reply(const std::string& text) {
        // The reader must know which status code is followed by a dot-terminated body: 224 for
        // XOVER, 215 for LIST. A different code, such as 503 or 423, is then complete after its
        // one line, which lets refusals be scripted without a dot.
        state.reply.Expect(state.readMode == NewsFetchState::kOverview ? 224
                           : state.readMode == NewsFetchState::kList   ? 215
                                                                       : 0);
        // A scripted text has to be one whole reply. A listing that lacks its final dot line fails
        // here and not later as a puzzling wrong command.
        EXPECT_EQ(state.reply.Feed(text), NntpReplyReader::Result::kComplete) << text;
        std::string out;
        // ProcessNntpReply returns false once the dialogue is over, so ended holds the opposite of
        // its result.
        ended = !job.ProcessNntpReply(state, out);
        return out;
    }
    // Up to GROUP, with the server's overview format given.
    void ToGroup(const std::string& format = "215 fmt\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
                                             "References:\r\nBytes:\r\nLines:\r\n.\r\n") {
        EXPECT_EQ(Reply("200 hello\r\n"), "MODE READER\r\n");
        EXPECT_EQ(Reply("200 reader\r\n"), "LIST OVERVIEW.FMT\r\n");
        EXPECT_EQ(Reply(format), "GROUP up.group\r\n");
    }
    // The article just asked for arrived and was stored (or skipped).
    std::string ArticleDone() {
        // The front overview line belongs to the article just handled. It has to go before the job
        // is asked again, or the same number would still be first in the queue. No reply is fed
        // here; the job carries on from the state alone.
        if (!state.pendingOverview.empty()) state.pendingOverview.pop_front();
        std::string out;
        ended = !job.ProcessNntpReply(state, out);
        return out;
    }

    CFetchNews job;
    NewsFetchState state;
    bool ended = false;
};

// Number, subject, from, date, message-id, empty references, bytes and lines, joined by tabs. The
// line end is left to the caller.
std::string Overview(uint64_t number) {
    const std::string n = std::to_string(number);
    return n + "\tsubject " + n + "\tfrom\tdate\t<" + n + "@x>\t\t100\t3";
}

} // namespace

// A port written in the server item wins over the TLS setting; without one, TLS gives 563 and
// plain gives 119.
TEST_F(FetchNewsDialogue, ServerItemGivesHostAndPort) {
    struct {
        const char* server;
        uint8_t tls;
        const char* host;
        uint16_t port;
    } cases[] = {{"news.test:8119", 0, "news.test", 8119},
                 {"news.test:8119", 1, "news.test", 8119},
                 {"news.test", 1, "news.test", 563},
                 {"news.test", 0, "news.test", 119}};
    for (const auto& c : cases) {
        job.SetGroup(c.server, 5, c.tls, "up.group", "", "");
        EXPECT_EQ(job.Host(), c.host) << c.server;
        EXPECT_EQ(job.Port(), c.port) << c.server;
    }
    // A negative budget is raised to 0 rather than kept.
    job.SetGroup("h", -3, 0, "up.group", "", "");
    EXPECT_EQ(job.Budget(), 0);
}

TEST_F(FetchNewsDialogue, LogsInAndAsksTheDescriptionOnlyWhenMissing) {
    Start(10, "", "pw");
    EXPECT_FALSE(job.WantsDescription());
    EXPECT_EQ(Reply("200 hello\r\n"), "MODE READER\r\n");
    // A password without user still sends the (empty) user first.
    EXPECT_EQ(Reply("200 reader\r\n"), "AUTHINFO USER \r\n");
    EXPECT_EQ(Reply("381 more\r\n"), "AUTHINFO PASS pw\r\n");
    EXPECT_EQ(Reply("281 ok\r\n"), "LIST OVERVIEW.FMT\r\n");

    // With an empty description in Import.adb the job reports that it wants one, but a failed
    // login must end the run before it is asked for.
    Write("Import.adb", "# imported\r\n240601 000000 up.group Y N \"\"\r\n");
    Start(10, "user", "wrong");
    EXPECT_TRUE(job.WantsDescription());
    Reply("200 hello\r\n");
    Reply("200 reader\r\n");
    EXPECT_EQ(Reply("381 more\r\n"), "AUTHINFO PASS wrong\r\n");
    EXPECT_EQ(Reply("481 refused\r\n"), "QUIT\r\n");
    // Sending QUIT does not end the dialogue; it ends when the server has answered it.
    EXPECT_FALSE(ended);
    Reply("205 bye\r\n");
    EXPECT_TRUE(ended);

    // Without user and password the AUTHINFO steps drop out, and MODE READER leads straight to the
    // description.
    Start(10);
    Reply("200 hello\r\n");
    EXPECT_EQ(Reply("200 reader\r\n"), "LIST NEWSGROUPS up.group\r\n");
    // Only the line of the job's own group counts. Its double quotes are stored as single ones,
    // because double quotes delimit the description field in Import.adb; the comment line above
    // the entry survives the rewrite.
    EXPECT_EQ(Reply("215 list\r\nother.group\tNot ours\r\nup.group\tUpstream \"news\"\r\n.\r\n"),
              "LIST OVERVIEW.FMT\r\n");
    EXPECT_EQ(Read("Import.adb"), "# imported\r\n240601 000000 up.group Y N \"Upstream 'news'\"\r\n");
}

// Log lines show where the dialogue stands by number; each step keeps its number.
TEST_F(FetchNewsDialogue, StateDumpNumbersEachStepOfTheDialogue) {
    Write("Import.adb", "240601 000000 up.group Y N \"\"\r\n");
    Start(10, "user", "pw");
    ASSERT_TRUE(job.WantsDescription());
    // After a reply the dump shows the command just sent, whose answer is awaited: 1 is MODE
    // READER, 5 and 6 the login, 7 LIST NEWSGROUPS, 4 LIST OVERVIEW.FMT, 2 GROUP and 10 QUIT.
    // ReadMode is 5 while a LIST body is expected and 2 for single-line answers.
    const std::pair<const char*, const char*> steps[] = {
        {"200 hello\r\n", " ReadMode: 2 CommandState: 1"},
        {"200 reader\r\n", " ReadMode: 2 CommandState: 5"},
        {"381 more\r\n", " ReadMode: 2 CommandState: 6"},
        {"281 ok\r\n", " ReadMode: 5 CommandState: 7"},
        {"215 list\r\n.\r\n", " ReadMode: 5 CommandState: 4"},
        {"215 fmt\r\n.\r\n", " ReadMode: 2 CommandState: 2"},
        {"411 no such group\r\n", " ReadMode: 2 CommandState: 10"},
    };
    for (const auto& [reply, dump] : steps) {
        Reply(reply);
        EXPECT_EQ(state.StateDump(), dump) << reply;
    }
}

// The range starts at the larger of the stored last number plus one and the server's first, and
// ends at start plus budget, capped at the server's last. Stored 100 with budget 20 gives 101 to
// 121, so both ends included it spans one number more than the budget. A start beyond the server's
// last number, such as 181 against 180, means there is nothing to fetch.
TEST_F(FetchNewsDialogue, RangeFromTheStoreAndTheServer) {
    struct {
        const char* name;
        bool index;
        uint64_t storedLast;
        const char* group;
        int budget;
        const char* expected;
    } cases[] = {
        {"whole rest", true, 100, "211 81 90 180 up.group\r\n", 200, "XOVER 101-180\r\n"},
        {"budget", true, 100, "211 81 90 180 up.group\r\n", 20, "XOVER 101-121\r\n"},
        {"nothing new", true, 180, "211 81 90 180 up.group\r\n", 200, "QUIT\r\n"},
        {"ahead of the server", true, 200, "211 81 90 180 up.group\r\n", 200, "QUIT\r\n"},
        {"no index", false, 0, "211 81 90 180 up.group\r\n", 200, "XOVER 90-180\r\n"},
        {"budget 0", false, 0, "211 81 90 180 up.group\r\n", 0, "XOVER 90-90\r\n"},
        {"runs of blanks", false, 0, "211  3   7  9   up.group\r\n", 5, "XOVER 7-9\r\n"},
        {"above 2^31", true, 4294967296, "211 9 4294967290 4294967305 up.group\r\n", 5,
         "XOVER 4294967297-4294967302\r\n"},
        {"too few fields", false, 0, "211 81 90 180\r\n", 200, "QUIT\r\n"},
        {"no such group", false, 0, "411 no such group\r\n", 200, "QUIT\r\n"},
    };
    for (const auto& c : cases) {
        // The cases share one store, so an index left by the case before would give "no index" a
        // starting point.
        std::filesystem::remove(dir.File("News/up.group/index.db"));
        if (c.index) Write("up.group/index.db", Index(1, c.storedLast, 1));
        Start(c.budget);
        ToGroup();
        EXPECT_EQ(Reply(c.group), c.expected) << c.name;
    }
}

TEST_F(FetchNewsDialogue, WidensAThinRangeThenFetchesWithinTheBudget) {
    // Stored last 100 and budget 20 ask for 101-121 first; widening moves only the upper end, by
    // another 20, to 141.
    Write("up.group/index.db", Index(1, 100, 1));
    Start(20);
    ToGroup();
    EXPECT_EQ(Reply("211 81 90 180 up.group\r\n"), "XOVER 101-121\r\n");
    std::string thin = "224 overview\r\n";
    for (uint64_t n = 101; n < 116; ++n) thin += Overview(n) + "\r\n";
    // 15 lines for a budget of 20: the range grows and is asked again whole.
    EXPECT_EQ(Reply(thin + ".\r\n"), "XOVER 101-141\r\n");
    // The wider request starts at 101 again, so the lines of the thin answer are dropped instead
    // of being added to.
    EXPECT_TRUE(state.pendingOverview.empty());
    std::string full = "224 overview\r\n";
    // Odd numbers from 101 to 141 make 21 lines, one more than the budget, so this answer is wide
    // enough to start fetching.
    for (uint64_t n = 101; n <= 141; n += 2) full += Overview(n) + "\r\n";
    EXPECT_EQ(Reply(full + ".\r\n"), "ARTICLE 101\r\n");
    EXPECT_EQ(state.serverLast, 0u);
    // ARTICLE 101 was the first of the budget; these nineteen go from 103 to 139 and use up the
    // rest.
    for (int i = 1; i < 20; ++i) EXPECT_EQ(ArticleDone(), "ARTICLE " + std::to_string(101 + 2 * i) + "\r\n");
    // The budget is spent though one line is still pending.
    EXPECT_EQ(ArticleDone(), "QUIT\r\n");
    EXPECT_EQ(state.pendingOverview.size(), 1u);
}

TEST_F(FetchNewsDialogue, OverviewLinesWithoutAUsableNumberAreSkipped) {
    // The budget reaches past the server's last number, so the whole range is asked at once and a
    // short answer has nothing left to widen into.
    Start(200);
    ToGroup();
    EXPECT_EQ(Reply("211 4 3000000000 3000000009 up.group\r\n"), "XOVER 3000000000-3000000009\r\n");
    EXPECT_EQ(Reply("224 overview\r\n"
                    "../x\tevil\r\n"
                    "0\tzero\r\n"
                    "12ab\tmixed\r\n"
                    "2999999999\tbelow the range\r\n"
                    "3000000001\tgood\r\n"
                    "3000000001\trepeated\r\n"
                    "3000000000\tbackwards\r\n"
                    "3000000099\tabove the range\r\n"
                    "3000000005\tgood too\r\n"
                    ".\r\n"),
              "ARTICLE 3000000001\r\n");
    // A line is kept only if its first field is entirely digits, lies within the requested range
    // and is greater than the last number kept. 3000000000 is in range but follows 3000000001, so
    // it is dropped. Kept lines are queued whole, without their line end.
    EXPECT_EQ(state.pendingOverview, (std::deque<std::string>{"3000000001\tgood", "3000000005\tgood too"}));
    EXPECT_EQ(ArticleDone(), "ARTICLE 3000000005\r\n");
    EXPECT_EQ(ArticleDone(), "QUIT\r\n");
}

TEST_F(FetchNewsDialogue, RefusalsEndTheRunWithQuit) {
    Start(5);
    ToGroup("503 no format\r\n");
    // A refused format is no reason to stop: the list stays empty and the job goes on to GROUP.
    EXPECT_TRUE(state.overviewFormat.empty());
    EXPECT_EQ(Reply("211 3 1 3 up.group\r\n"), "XOVER 1-3\r\n");
    // One line is the whole refusal; the job asks no more.
    EXPECT_EQ(Reply("502 no permission\r\n"), "QUIT\r\n");
    EXPECT_FALSE(ended);

    // An empty range refused instead of listed empty widens like an empty list.
    Start(2);
    ToGroup();
    EXPECT_EQ(Reply("211 3 1 9 up.group\r\n"), "XOVER 1-3\r\n");
    // The end moves up by the budget of 2, from 3 to 5, which is still below the server's last
    // number 9.
    EXPECT_EQ(Reply("423 no articles in that range\r\n"), "XOVER 1-5\r\n");
}

TEST_F(FetchNewsDialogue, StoredOverviewLinesFollowTheServersFormat) {
    const std::string line = "77\tSubj\tFrom\tDate\t<id@x>\t<ref@x>\t1234\t20\tXref: a:1";
    // A stored line has the number and seven fields in fixed order: subject, from, date,
    // message-id, references, bytes, lines. The format tells where each one sits upstream; without
    // a format the standard order is assumed. Extra fields such as Xref are left out and missing
    // ones stay empty, so there are seven tabs in each result.
    struct {
        const char* name;
        std::vector<std::string> format;
        std::string upstream;
        const char* stored;
    } cases[] = {
        {"standard with Xref", {"Subject:", "From:", "Date:", "Message-ID:", "References:", "Bytes:", "Lines:", "Xref:full"},
         line, "77\tSubj\tFrom\tDate\t<id@x>\t<ref@x>\t1234\t20\r\n"},
        {"no format", {}, line, "77\tSubj\tFrom\tDate\t<id@x>\t<ref@x>\t1234\t20\r\n"},
        {"colon names", {"Subject:", "From:", "Date:", "Message-ID:", "References:", ":bytes", ":lines"}, line,
         "77\tSubj\tFrom\tDate\t<id@x>\t<ref@x>\t1234\t20\r\n"},
        {"other order", {"From:", "Subject:"}, "5\tF\tS\r\n", "5\tS\tF\t\t\t\t\t\r\n"},
        {"fields missing", {"Subject:", "From:", "Date:", "Message-ID:", "References:", "Bytes:", "Lines:"}, "5\tS",
         "5\tS\t\t\t\t\t\t\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CFetchNews::StoredOverviewLine(std::stoull(c.upstream), c.upstream, c.format), c.stored) << c.name;
}

TEST_F(FetchNewsDialogue, StoringReplacesAnOldArticleWholeUnderTheParsedNumber) {
    job.SetGroup("h", 5, 0, "up.group", "", "");
    // The old article is much longer than the new one, so writing over it without cutting it off
    // would leave old text behind the new end.
    Write("up.group/12", std::string(5000, 'o') + "\r\n.\r\n");
    Write("12.tmp", "Subject: new\r\n\r\nshort\r\n.\r\n");
    ASSERT_TRUE(job.StoreArticle(dir.File("News/12.tmp"), "12\tnew\tf\td\t<n@x>\t\t30\t1", {}));
    EXPECT_EQ(Read("up.group/12"), "Subject: new\r\n\r\nshort\r\n.\r\n");
    EXPECT_FALSE(Exists("12.tmp"));
    EXPECT_EQ(Read("up.group/XOver.adb"), "12\tnew\tf\td\t<n@x>\t\t30\t1\r\n");
    // There was no index before, so the first stored article is first, last and the only one
    // counted.
    EXPECT_EQ(Read("up.group/index.db"), Index(12, 12, 1));

    // A number text that is no number names no file, and the temporary file goes.
    Write("13.tmp", "x\r\n.\r\n");
    // The number is parsed before it becomes part of a path; "../13" does not parse, so the call
    // fails and overview and index are not extended.
    EXPECT_FALSE(job.StoreArticle(dir.File("News/13.tmp"), "../13\tx", {}));
    EXPECT_FALSE(Exists("13.tmp"));
    EXPECT_EQ(Read("up.group/index.db"), Index(12, 12, 1));
}
