// A search in slices: each slice tries at most its share of the messages,
// and the answer is the one a single pass over the list gives, also when a
// message's file goes away between slices.
#include "mailbox/ImapSearchRun.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

ImapSearch BodySearch(const std::string& text) {
    ImapSearch search;
    search.SetRoot(search.Key(ImapSearch::kBody, text));
    return search;
}

TEST(ImapSearchRun, SlicesAnswerAsOnePass) {
    TempDir dir;
    ImapMessageList::Entries entries;
    for (int n = 1; n <= 10; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "In_%05d.mai", n);
        dir.Write(name, "Subject: s\r\n\r\n" + std::string(n % 3 == 0 ? "marked\r\n" : "plain\r\n"));
        ImapMessageEntry entry;
        entry.FileName = name;
        entry.ImapUid = 100 + n;
        entries.push_back(entry);
    }
    const ImapMessageList messages(entries);
    struct Case {
        bool uid;
        size_t slice;
        const char* answer;
    } cases[] = {
        {false, 3, "* SEARCH 3 6 9\r\nt OK SEARCH completed\r\n"},
        {true, 3, "* SEARCH 103 106 109\r\nt OK UID SEARCH completed\r\n"},
        {false, 1, "* SEARCH 3 6 9\r\nt OK SEARCH completed\r\n"},
        {false, 256, "* SEARCH 3 6 9\r\nt OK SEARCH completed\r\n"},
    };
    for (const Case& c : cases) {
        ImapSearchRun run(BodySearch("MARKED"), c.uid, "t", c.slice);
        // A slice may end sooner on time, never later.
        size_t slices = 0;
        bool done = false;
        while (!done) {
            const size_t before = run.Progress();
            done = run.Advance(messages, dir.Path());
            ++slices;
            EXPECT_GT(run.Progress(), before);
            EXPECT_LE(run.Progress() - before, c.slice);
        }
        EXPECT_EQ(run.Progress(), messages.size());
        EXPECT_GE(slices, (messages.size() + c.slice - 1) / c.slice) << c.slice;
        EXPECT_EQ(run.Response(), c.answer) << c.slice;
    }
    // A file expunged between slices is not found; the numbers of the
    // others stay those of the list the search started from.
    ImapSearchRun run(BodySearch("marked"), false, "t", 4);
    EXPECT_FALSE(run.Advance(messages, dir.Path()));
    std::filesystem::remove(dir.Path() + "/In_00006.mai");
    while (!run.Advance(messages, dir.Path())) {
    }
    EXPECT_EQ(run.Response(), "* SEARCH 3 9\r\nt OK SEARCH completed\r\n");
}

TEST(ImapSearchRun, AnEmptyMailboxAnswersAtOnce) {
    ImapSearchRun run(BodySearch("x"), true, "t");
    EXPECT_TRUE(run.Advance(ImapMessageList(), "/nonexistent"));
    EXPECT_EQ(run.Response(), "* SEARCH\r\nt OK UID SEARCH completed\r\n");
}

} // namespace
