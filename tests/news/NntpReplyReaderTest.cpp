#include "news/NntpReplyReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ReplyCase {
    const char* name;
    int blockCode;
    std::vector<std::string> pieces;
    bool complete;
    int code;
    std::vector<std::string> lines;
};

} // namespace

// Replies as they come off the network, cut anywhere: when the reader knows
// the reply is whole, its code and its data lines.
TEST(NntpReplyReader, RecognisesWholeRepliesAcrossReads) {
    const std::vector<ReplyCase> cases = {
        {"single line", 0, {"200 ready\r\n"}, true, 200, {}},
        {"single line in pieces", 0, {"20", "0 rea", "dy\r", "\n"}, true, 200, {}},
        {"LF only", 0, {"381 more\n"}, true, 381, {}},
        {"NUL bytes dropped", 0, {std::string("2\0" "11 1 2 3 g\r\n", 14)}, true, 211, {}},
        {"no line end yet", 0, {"211 1 2 3 g"}, false, 211, {}},
        {"list", 215, {"215 list\r\nSubject:\r\nFrom:\r\n.\r\n"}, true, 215, {"Subject:", "From:"}},
        {"list, LF only", 215, {"215 list\n", "a\tb\n.\n"}, true, 215, {"a\tb"}},
        {"end line split", 224, {"224 ov\r\n1\tx\r\n", ".", "\r", "\n"}, true, 224, {"1\tx"}},
        {"dot-stuffed line is data", 224, {"224 ov\r\n..\r\n.x\r\n"}, false, 224, {}},
        {"dot-stuffed then end", 224, {"224 ov\r\n..\r\n..x\r\n.\r\n"}, true, 224, {".", ".x"}},
        {"empty list", 224, {"224 ov\r\n.\r\n"}, true, 224, {}},
        // A NUL beside the dot makes no end line: the lines are found first.
        {"NUL before a dot", 224, {std::string("224 ov\r\n1\tx\r\n\0.\r\n2\ty\r\n", 22)}, false, 224, {}},
        {"NUL before a dot, then the end", 224, {std::string("224 ov\r\n1\tx\r\n\0.\r\n2\ty\r\n.\r\n", 25)}, true, 224,
         {"1\tx", ".", "2\ty"}},
        // A server whose status line ends in CR LF ends its data only at CR
        // LF "." CR LF; one that ends lines in LF alone at LF "." LF too.
        {"LF dot LF behind CR LF lines", 224, {"224 ov\r\n1\tx\n.\n2\ty\r\n"}, false, 224, {}},
        {"CR LF dot LF behind CR LF lines", 224, {"224 ov\r\n1\tx\r\n.\n2\ty\r\n"}, false, 224, {}},
        {"LF dot CR LF behind CR LF lines", 224, {"224 ov\r\n1\tx\n", ".\r\n2\ty\r\n.\r\n"}, true, 224,
         {"1\tx", "", "2\ty"}},
        {"LF dot CR LF behind LF lines", 224, {"224 ov\n1\tx\n.\r\n"}, true, 224, {"1\tx"}},
        // A refusal of a list command is one line: no wait for a "." line.
        {"one-line refusal", 224, {"412 no group\r\n"}, true, 412, {}},
        {"one-line refusal of a list", 215, {"503 program fault\n"}, true, 503, {}},
        {"four digits are no code", 224, {"2240 x\r\n"}, true, 0, {}},
        {"short status", 0, {"21\r\n"}, true, 0, {}},
    };
    for (const ReplyCase& c : cases) {
        NntpReplyReader reader;
        reader.Expect(c.blockCode);
        NntpReplyReader::Result result = NntpReplyReader::Result::kMore;
        for (const std::string& piece : c.pieces) result = reader.Feed(piece);
        EXPECT_EQ(result == NntpReplyReader::Result::kComplete, c.complete) << c.name;
        EXPECT_EQ(reader.IsComplete(), c.complete) << c.name;
        if (c.complete) {
            EXPECT_EQ(reader.Code(), c.code) << c.name;
            EXPECT_EQ(reader.DataLines(), c.lines) << c.name;
        }
    }
}

TEST(NntpReplyReader, HandsOverWhatFollowsAnArticleStatusLine) {
    NntpReplyReader reader;
    reader.Expect();
    EXPECT_EQ(reader.Feed("220 5 <a@b> article\r\nPath: x\r\n"), NntpReplyReader::Result::kComplete);
    EXPECT_EQ(reader.StatusLine(), "220 5 <a@b> article");
    EXPECT_EQ(reader.TakeRest(), "Path: x\r\n");
    EXPECT_EQ(reader.TakeRest(), "");
    EXPECT_EQ(reader.StatusLine(), "220 5 <a@b> article");
    // The article's end is read by the status line's line end.
    EXPECT_TRUE(reader.StatusLineEndsInCrLf());
    reader.Expect();
    reader.Feed("220 5 <a@b> article\nPath: x\n");
    EXPECT_FALSE(reader.StatusLineEndsInCrLf());

    // The article's bytes come as they came: "\0." stays no end line.
    const std::string article("220 6 <c@d> article\r\nS: x\r\n\r\na\r\n\0.\r\nb\r\n", 39);
    reader.Expect();
    reader.Feed(article);
    EXPECT_EQ(reader.TakeRest(), article.substr(article.find('\n') + 1));
}

TEST(NntpReplyReader, RefusesAReplyBeyondItsBound) {
    NntpReplyReader reader;
    reader.Expect(224);
    const std::string line(1000, 'x');
    NntpReplyReader::Result result = reader.Feed("224 overview\r\n");
    size_t fed = 0;
    while (result == NntpReplyReader::Result::kMore && fed <= NntpReplyReader::kMaxReply + 2000) {
        result = reader.Feed(line + "\r\n");
        fed += line.size() + 2;
    }
    EXPECT_EQ(result, NntpReplyReader::Result::kTooLarge);
    EXPECT_LE(fed, NntpReplyReader::kMaxReply + 2000);

    // A status line that never ends is bounded too.
    reader.Expect();
    result = NntpReplyReader::Result::kMore;
    for (size_t i = 0; i < 5000 && result == NntpReplyReader::Result::kMore; ++i) result = reader.Feed(line);
    EXPECT_EQ(result, NntpReplyReader::Result::kTooLarge);
}
