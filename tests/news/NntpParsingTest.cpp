#include "mail/CEmailBaseFunktion.h"
#include "news/ArticleEndScanner.h"
#include "news/CNntpServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {
constexpr uint64_t kOpen = std::numeric_limits<uint64_t>::max();
}

TEST(NntpParsing, ArticleRanges) {
    struct Case {
        const char* argument;
        int64_t current;
        uint64_t start, end;
    };
    const Case cases[] = {
        {"5", 1, 5, 5},   {"5-", 1, 5, kOpen}, {"5-7", 1, 5, 7},     {"", 3, 3, 0},
        {"-7", 3, 3, 7},  {"-", 3, 3, kOpen},  {"", -1, kOpen, 0},   {"x", 9, 9, 0},
    };
    for (const Case& c : cases) {
        uint64_t start = 1, end = 1;
        CNntpServer::ParseArticleRange(c.argument, c.current, start, end);
        EXPECT_EQ(start, c.start) << c.argument;
        EXPECT_EQ(end, c.end) << c.argument;
    }
    // An open end reaches the largest number; no current article (-1) matches no real one.
    EXPECT_TRUE(CNntpServer::InRange(1ull << 62, 5, kOpen));
    EXPECT_FALSE(CNntpServer::InRange(4, 5, kOpen));
    EXPECT_TRUE(CNntpServer::InRange(6, 6, 0));
    EXPECT_FALSE(CNntpServer::InRange(1, kOpen, 0));
}

TEST(NntpParsing, ArticleEndAcrossReads) {
    struct Case {
        std::vector<std::string> pieces;
        size_t piece, at; // where the end is found; piece = pieces.size() for none
    };
    const Case cases[] = {
        {{"a\r\n.\r\nNEXT"}, 0, 6},
        {{"a\r\n.", "\r", "\nX"}, 2, 1},
        {{".\r\n"}, 0, 3},
        {{"a\n.\n"}, 0, 4},
        {{"a\r\n..\r\n", "b.\r\n"}, 2, 0},
        {{"a\r\n", ".\r\n"}, 1, 3},
    };
    for (const Case& c : cases) {
        ArticleEndScanner scanner;
        size_t piece = 0, at = 0;
        for (; piece < c.pieces.size(); ++piece)
            if ((at = scanner.Feed(c.pieces[piece])) != ArticleEndScanner::npos) break;
        EXPECT_EQ(piece, c.piece) << c.pieces[0];
        if (piece < c.pieces.size()) {
            EXPECT_EQ(at, c.at) << c.pieces[0];
        }
    }
}

// An article from an upstream server, as the fetch job stores it. A
// server whose lines end in CR LF ends it only at CR LF "." CR LF: the rest
// of an article that reads as ended elsewhere would be taken for the next
// replies. The stored file's only "." line is its end: a dot the server did
// not stuff (behind a bare LF or a CR that is left out) gets a second one.
TEST(NntpParsing, AnUpstreamArticleEndsWhereItsServerEndsItAndIsStoredSo) {
    const struct {
        const char* name;
        bool crLfOnly;
        std::string wire;
        std::string stored; // up to the end line, which it holds
    } cases[] = {
        {"LF dot LF", true, "S: a\r\n\r\nb\n.\nc\r\n.\r\nNEXT", "S: a\r\n\r\nb\r\n..\r\nc\r\n.\r\n"},
        {"CR LF dot LF", true, "b\r\n.\nc\r\n.\r\nNEXT", "b\r\n..\r\nc\r\n.\r\n"},
        {"LF dot CR LF", true, "b\n.\r\nc\r\n.\r\nNEXT", "b\r\n..\r\nc\r\n.\r\n"},
        {"a dot behind a bare LF", true, "b\n.x\r\n.\r\n", "b\r\n..x\r\n.\r\n"},
        {"dot CR CR LF", true, "b\r\n.\r\r\nc\r\n.\r\n", "b\r\n..\r\nc\r\n.\r\n"},
        {"CR dot CR LF", true, "b\r\n\r.\r\nc\r\n.\r\n", "b\r\n..\r\nc\r\n.\r\n"},
        {"stuffed lines stay", true, "b\r\n..x\r\n..\r\n.\r\n", "b\r\n..x\r\n..\r\n.\r\n"},
        {"empty article", true, ".\r\nNEXT", ".\r\n"},
        // A server whose status line ended in a bare LF ends lines so.
        {"LF lines", false, "b\n..x\n.\nNEXT", "b\r\n..x\r\n.\r\n"},
        {"LF lines, dot CR CR LF", false, "b\n.\r\r\nc\n.\n", "b\r\n..\r\nc\r\n.\r\n"},
        {"LF lines, CR dot LF", false, "b\n\r.\nc\n.\n", "b\r\n..\r\nc\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        const size_t wanted = c.wire.find("NEXT") == std::string::npos ? c.wire.size() : c.wire.find("NEXT");
        for (size_t size : {c.wire.size(), size_t{1}, size_t{2}}) {
            ArticleEndScanner scanner(c.crLfOnly);
            std::string stored;
            size_t used = 0, end = ArticleEndScanner::npos;
            while (used < c.wire.size() && end == ArticleEndScanner::npos) {
                const std::string_view piece = std::string_view(c.wire).substr(used, size);
                end = scanner.Feed(piece, &stored);
                used += end == ArticleEndScanner::npos ? piece.size() : end;
            }
            EXPECT_NE(end, ArticleEndScanner::npos) << c.name << " in pieces of " << size;
            EXPECT_EQ(used, wanted) << c.name << " in pieces of " << size;
            EXPECT_EQ(stored, c.stored) << c.name << " in pieces of " << size;
        }
    }
}

TEST(NntpParsing, HeadersOfAPostedArticle) {
    const auto headers = CNntpServer::ParseArticleHeaders(
        "newsgroups: a,b\r\nSubject:   hi there\r\nMessage-ID: <id@x>\r\nFrom: one\r\nFROM: two\r\n"
        "References: <r@x>\r\n\r\nLines: body, not a header\r\n.\r\n");
    EXPECT_TRUE(headers.hasNewsgroups);
    EXPECT_EQ(headers.newsgroups, "a,b");
    EXPECT_EQ(headers.subject, "hi there");
    EXPECT_EQ(headers.messageId, "id@x");
    EXPECT_EQ(headers.from, "two");
    EXPECT_EQ(headers.references, "<r@x>");
    EXPECT_EQ(headers.lines, "");
    EXPECT_FALSE(CNntpServer::ParseArticleHeaders("Subject: x\r\n\r\nNewsgroups: a\r\n.\r\n").hasNewsgroups);
    EXPECT_EQ(CNntpServer::ParseArticleHeaders("Message-ID: bare@x>\r\n\r\n.\r\n").messageId, "bare@x>");
}

TEST(NntpParsing, GeneratedMessageIdHashesTheFirst4096Bytes) {
    const std::string article = std::string(4096, 'a') + "tail that is not hashed";
    const std::string expected =
        std::to_string(CEmailBaseFunktion::ElfHash(article.data(), 4096)) + ".1700000000@Ixta-Server";
    EXPECT_EQ(CNntpServer::MakeMessageId(article, 1700000000), expected);
    EXPECT_EQ(CNntpServer::MakeMessageId(article.substr(0, 4096) + "other", 1700000000), expected);
    // The hash takes bytes as signed: 0xE4 counts as -28.
    EXPECT_EQ(CEmailBaseFunktion::ElfHash("\xe4", 1), 0x0FFFFF14u);
}

TEST(NntpParsing, StoredCopyGetsMessageIdAndDate) {
    std::string date = "Mon, 1 Jan 2024 00:00:00 GMT", lines;
    std::string copy = CNntpServer::BuildStoredCopy(
        "From: a\nDate: Mon, 1 Jan 2024 00:00:00 GMT\r\nSubject: s\r\n\r\nDate: body\r\nb\r\n.\r\n", "gen@Ixta-Server",
        true, date, lines);
    EXPECT_EQ(copy, "From: a\r\nDate: Mon, 1 Jan 2024 00:00:00 GMT\r\nMessage-ID: <gen@Ixta-Server>\r\nSubject: s\r\n"
                    "\r\nDate: body\r\nb\r\n.\r\n");
    EXPECT_EQ(lines, "2");

    date.clear();
    lines = "7";
    copy = CNntpServer::BuildStoredCopy("Subject: s\r\n\r\n.\r\n", "gen@Ixta-Server", true, date, lines);
    EXPECT_EQ(copy, "Subject: s\r\nDate: " + date + "\r\nMessage-ID: <gen@Ixta-Server>\r\n\r\n.\r\n");
    EXPECT_EQ(lines, "7");
    EXPECT_TRUE(date.size() > 20 && date.compare(date.size() - 4, 4, " GMT") == 0) << date;

    date = "x";
    lines.clear();
    copy = CNntpServer::BuildStoredCopy("Message-ID: <own@x>\r\n\r\n" + std::string(20000, 'L') + "\r\n.\r\n", "own@x",
                                        false, date, lines);
    EXPECT_EQ(copy, "Message-ID: <own@x>\r\n\r\n" + std::string(20000, 'L') + "\r\n.\r\n");
}
