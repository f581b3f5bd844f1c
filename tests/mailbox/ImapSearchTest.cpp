// The search tree alone: dates as keys and Date: fields read them, plain
// case-blind substring matching of decoded text, and flag keys combined under NOT, OR and AND.
#include "mail/Charsets.h"
#include "mailbox/ImapHeaderCache.h"
#include "mailbox/ImapSearch.h"
#include "mailbox/ImapSearchMessage.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

TEST(ImapSearch, DaysAreReadFromKeysAndDateFields) {
    int64_t day = 0, other = 0;
    ASSERT_TRUE(ImapSearch::ParseDay("1-Feb-1994", day));
    ASSERT_TRUE(ImapSearch::ParseDay("Tue, 01 feb 1994 23:59:59 -0800", other));
    EXPECT_EQ(day, other);
    ASSERT_TRUE(ImapSearch::ParseDay("1 Feb 94", other));
    EXPECT_EQ(day, other);
    ASSERT_TRUE(ImapSearch::ParseDay("2-Feb-1994", other));
    EXPECT_EQ(other, day + 1);
    ASSERT_TRUE(ImapSearch::ParseDay("1-Jan-1970", day));
    EXPECT_EQ(day, 0);
    for (const char* bad : {"", "Feb-1994", "1-Foo-1994", "1-Feb"}) EXPECT_FALSE(ImapSearch::ParseDay(bad, day)) << bad;
}

TEST(ImapSearch, TextsArePlainSubstringsOfAnyCase) {
    struct Case {
        const char* text;
        const char* part;
        bool found;
    } cases[] = {
        {"Hello World", "world", true},
        {"a.b", "a.b", true},
        {"axb", "a.b", false},
        {"(", "(", true},
        {"aaaa", "(a+)+", false},
        {"x", "", true},
        {"", "x", false},
        {"Gr\xC3\xBC\xC3\x9F" "e", "GR\xC3\x9CSSE", true},  // UTF-8 text, sharp s as "ss"
        {"J\xF6rg", "j\xC3\xB6rg", true},                        // raw ISO-8859-1 bytes in a header
        {"\xD0\x9C\xD0\xB8\xD1\x80", "\xD0\xBC\xD0\x98", true},  // Cyrillic both ways
        {"J\xC3\xB6rg", "jorg", false},
        // ASCII text, compared in place.
        {"MiXeD CaSe LiNe", "mixed case line", true},
        {"prefix MATCH", "match", true},
        {"aaab", "aab", true},
        {"ab", "abc", false},
        {"[x]", "{x}", false},     // '[' and '{' are one letter case apart only in their bits
        {"@home", "`home", false},
        {"STRASSE", "stra\xC3\x9F" "e", true},             // sharp s folds to ASCII "ss"
        {"plain text", "\xC3\xA9t\xC3\xA9", false},       // ASCII never holds a non-ASCII text
        // Text with non-ASCII bytes, folded first.
        {"caf\xC3\x89 AU LAIT", "caf\xC3\xA9 au", true},
        {"\xC9T\xC9 ici", "\xC3\xA9t\xC3\xA9 ICI", true},  // raw ISO-8859-1 bytes in a body line
        {"Stra\xC3\x9F" "e", "STRASSE", true},
        {"\xC3\xBC" "ber ALLES", "uber", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImapSearch::ContainsFolded(c.text, Charsets::FoldCase(c.part)), c.found) << c.text << " " << c.part;
}

// Header keys compare with the decoded field; the key's own text is read in
// the command's charset.
TEST(ImapSearch, HeaderKeysFindEncodedWords) {
    TempDir dir;
    const std::string path = dir.Write("In_00001.mai",
                                       "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= aus =?ISO-8859-15?B?pA==?=\r\n"
                                       "From: =?iso-8859-1?q?J=F6rg?= <j@example.org>\r\n"
                                       "To: plain@example.org\r\n\r\nbody line\r\n");
    ImapMessageEntry entry;
    ImapSearchMessage message(entry, 1, path);
    struct Case {
        const char* charset;
        int code;
        const char* text;
        bool found;
    } cases[] = {
        {"UTF-8", ImapSearch::kSubject, "gr\xC3\xBC\xC3\x9F" "e", true},
        {"utf-8", ImapSearch::kSubject, "GR\xC3\x9CSSE AUS \xE2\x82\xAC", true},
        {"ISO-8859-1", ImapSearch::kSubject, "GR\xDC\xDF" "E", true},
        {"UTF-8", ImapSearch::kSubject, "=?utf-8", false},
        {"UTF-8", ImapSearch::kFrom, "J\xC3\xB6rg", true},
        {"windows-1252", ImapSearch::kFrom, "j\xF6rg <j@", true},
        {"US-ASCII", ImapSearch::kTo, "PLAIN@", true},
        {"UTF-8", ImapSearch::kText, "j\xC3\x96rg", true},
        {"UTF-8", ImapSearch::kBody, "J\xC3\xB6rg", false},
    };
    for (const Case& c : cases) {
        ImapSearch search;
        search.SetCharset(c.charset);
        ASSERT_TRUE(search.CharsetKnown()) << c.charset;
        search.SetRoot(search.Key(c.code, c.text));
        EXPECT_EQ(search.EvaluateSearch(message), c.found) << c.charset << " " << c.text;
    }
    ImapSearch header;
    header.SetRoot(header.Key(ImapSearch::kHeader, "subject", "gr\xC3\xBCsse"));
    EXPECT_TRUE(header.EvaluateSearch(message));
    ImapSearch bogus;
    bogus.SetCharset("X-BOGUS");
    EXPECT_FALSE(bogus.CharsetKnown());
}

// BODY finds a text on any line of the body, however long the lines and
// wherever they lie in the file, and never in the header or across lines.
TEST(ImapSearch, BodyKeysFindTextsOnEveryLine) {
    TempDir dir;
    const std::string filler(70, 'x');
    std::string body;
    while (body.size() < 8000) body += filler + "\r\n";
    body += std::string(300, 'y') + "Crossing The First Block\r\n";  // lies across the first read's end
    body += std::string(200000, 'z') + "AFTER a long line\r\n";
    body += "split\r\nword\r\nlast line without end";
    const std::string path = dir.Write("In_00001.mai", "Subject: head only\r\n\r\n" + body);
    ImapMessageEntry entry;
    ImapSearchMessage message(entry, 1, path);
    struct Case {
        const char* text;
        bool found;
    } cases[] = {
        {"crossing the first block", true},
        {"zzzzafter A LONG", true},
        {"LAST LINE WITHOUT END", true},
        {"head only", false},
        {"split word", false},
        {"splitword", false},
    };
    for (const Case& c : cases) {
        ImapSearch search;
        search.SetRoot(search.Key(ImapSearch::kBody, c.text));
        EXPECT_EQ(search.EvaluateSearch(message), c.found) << c.text;
    }
}

// A search's header fields are kept in the mailbox's cache: the same search
// again reads no file, a row that names another file or size is read anew,
// and an unreadable file is not remembered as having no fields.
TEST(ImapSearch, HeaderFieldsAreKeptForTheNextSearch) {
    TempDir dir;
    const std::string path = dir.Write("In_00001.mai",
                                       "Subject: First Report\r\nFrom: A <a@example.org>\r\n"
                                       "Date: Tue, 01 Feb 1994 10:00:00 +0000\r\n\r\nbody\r\n");
    ImapHeaderCache cache;
    ImapMessageEntry entry;
    entry.FileName = "In_00001.mai";
    entry.ImapUid = 7;
    entry.Size = 100;
    const auto matches = [&cache](const ImapMessageEntry& row, const std::string& file, int code, const char* text) {
        ImapSearchMessage message(row, 1, file, &cache);
        ImapSearch search;
        search.SetRoot(search.Key(code, text));
        return search.EvaluateSearch(message);
    };
    EXPECT_TRUE(matches(entry, path, ImapSearch::kSubject, "report"));
    EXPECT_TRUE(matches(entry, path, ImapSearch::kSentOn, "1-Feb-1994"));
    std::filesystem::remove(path);
    EXPECT_TRUE(matches(entry, path, ImapSearch::kSubject, "FIRST"));
    EXPECT_TRUE(matches(entry, path, ImapSearch::kSentSince, "1-Jan-1994"));
    EXPECT_FALSE(matches(entry, path, ImapSearch::kFrom, "a@example"));  // never kept: read now, and gone

    ImapMessageEntry other = entry;
    other.Size = 101;
    EXPECT_FALSE(matches(other, path, ImapSearch::kSubject, "report"));
    other = entry;
    other.FileName = "In_00002.mai";
    EXPECT_FALSE(matches(other, path, ImapSearch::kSubject, "report"));

    dir.Write("In_00001.mai", "From: b@example.org\r\n\r\n");
    EXPECT_TRUE(matches(entry, path, ImapSearch::kFrom, "B@EXAMPLE"));
}

// A field too long to keep is read from the file at every search.
TEST(ImapSearch, LongFieldsAreNotKept) {
    TempDir dir;
    const std::string path = dir.Write("In_00001.mai", "Subject: " + std::string(ImapHeaderCache::kMaxFieldBytes, 's') +
                                                           " end\r\nFrom: a@example.org\r\n\r\nbody\r\n");
    ImapHeaderCache cache;
    ImapMessageEntry entry;
    entry.FileName = "In_00001.mai";
    entry.ImapUid = 1;
    const auto matches = [&](int code, const char* text) {
        ImapSearchMessage message(entry, 1, path, &cache);
        ImapSearch search;
        search.SetRoot(search.Key(code, text));
        return search.EvaluateSearch(message);
    };
    EXPECT_TRUE(matches(ImapSearch::kSubject, "SS END"));
    EXPECT_TRUE(matches(ImapSearch::kFrom, "a@"));
    std::filesystem::remove(path);
    EXPECT_FALSE(matches(ImapSearch::kSubject, "SS END"));
    EXPECT_TRUE(matches(ImapSearch::kFrom, "a@"));
    EXPECT_GT(cache.Bytes(), 0u);
}

// Sessions of one mailbox search through its cache at once.
TEST(ImapSearch, SessionsShareTheHeaderCache) {
    TempDir dir;
    constexpr int kMessages = 50;
    std::vector<ImapMessageEntry> entries(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        entries[i].FileName = "In_" + std::to_string(10000 + i) + ".mai";
        entries[i].ImapUid = i + 1;
        dir.Write(entries[i].FileName, "Subject: message " + std::string(i % 2 ? "odd" : "even") +
                                           "\r\nFrom: sender" + std::to_string(i) + "@example.org\r\n\r\nx\r\n");
    }
    ImapHeaderCache cache;
    std::atomic<int> wrong{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 4; ++t)
        sessions.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (int i = 0; i < kMessages; ++i) {
                    ImapSearchMessage message(entries[i], i + 1, dir.File(entries[i].FileName), &cache);
                    ImapSearch search;
                    const bool bySubject = (t + round) % 2 == 0;
                    search.SetRoot(bySubject ? search.Key(ImapSearch::kSubject, "ODD")
                                             : search.Key(ImapSearch::kFrom, "sender" + std::to_string(i) + "@"));
                    if (search.EvaluateSearch(message) != (bySubject ? i % 2 == 1 : true)) ++wrong;
                }
        });
    for (std::thread& session : sessions) session.join();
    EXPECT_EQ(wrong, 0);
}

TEST(ImapSearch, FlagKeysCombine) {
    ImapMessageEntry seen, deleted;
    seen.Flags = 1;
    deleted.Flags = 8;
    ImapSearchMessage first(seen, 1, "/nonexistent"), second(deleted, 2, "/nonexistent");
    struct Case {
        const char* name;
        size_t (*build)(ImapSearch&);
        bool matchesSeen, matchesDeleted;
    } cases[] = {
        {"SEEN", [](ImapSearch& s) { return s.FlagMask(1); }, true, false},
        {"UNSEEN", [](ImapSearch& s) { return s.FlagMask(0xFFFE); }, false, true},
        {"NOT UNSEEN", [](ImapSearch& s) { return s.Not(s.FlagMask(0xFFFE)); }, true, false},
        {"OR SEEN DELETED", [](ImapSearch& s) { return s.Or(s.FlagMask(1), s.FlagMask(8)); }, true, true},
        {"SEEN DELETED", [](ImapSearch& s) { return s.And(s.FlagMask(1), s.FlagMask(8)); }, false, false},
        {"KEYWORD unknown", [](ImapSearch& s) { return s.Keyword(0, false); }, false, false},
        {"UNKEYWORD unknown", [](ImapSearch& s) { return s.Keyword(0, true); }, true, true},
        {"2 (set)", [](ImapSearch& s) { return s.Set({false, true}); }, false, true},
        {"FROM x (no file)", [](ImapSearch& s) { return s.Key(ImapSearch::kFrom, "x"); }, false, false},
    };
    for (const Case& c : cases) {
        ImapSearch search;
        search.SetRoot(c.build(search));
        EXPECT_EQ(search.EvaluateSearch(first), c.matchesSeen) << c.name;
        EXPECT_EQ(search.EvaluateSearch(second), c.matchesDeleted) << c.name;
    }
}

} // namespace
