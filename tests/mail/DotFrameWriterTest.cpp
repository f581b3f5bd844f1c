// The dot rule of every dot-ended text: whatever a reader drops or takes for
// a line end, the text's own lines never hold its end line.
#include "mail/DotFrameWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Source = DotFrameWriter::Source;
using namespace std::string_literals;

std::string Written(Source source, const std::string& text, size_t piece) {
    DotFrameWriter writer(source);
    std::string out;
    for (size_t offset = 0; offset < text.size(); offset += piece) writer.Append(text.substr(offset, piece), out);
    return out;
}

TEST(DotFrameWriter, NulsGoAndEveryDotThatThenBeginsALineIsDoubledOnce) {
    struct Case {
        const char* name;
        Source source;
        std::string text;
        std::string wire;
    };
    const Case cases[] = {
        {"plain text stays", Source::kPlain, "a\r\nb\r\n", "a\r\nb\r\n"},
        {"a leading dot, first line too", Source::kPlain, ".a\r\n.\r\n", "..a\r\n..\r\n"},
        {"behind a bare LF", Source::kPlain, "a\n.\n", "a\n..\n"},
        {"NUL before a dot", Source::kPlain, "a\r\n\0.\r\nb"s, "a\r\n..\r\nb"},
        {"NULs before a stuffed-looking line", Source::kPlain, "\0\0..x\r\n"s, "...x\r\n"},
        {"NULs inside a line", Source::kPlain, "a\0b\r\n\0"s, "ab\r\n"},
        {"behind a lone CR", Source::kPlain, "a\r.\r\n", "a\r..\r\n"},
        {"a dot inside a line", Source::kPlain, "a.b\r\n", "a.b\r\n"},
        {"stored form keeps its doubled dots and its end", Source::kStuffed, "..a\r\nb\r\n.\r\n",
         "..a\r\nb\r\n.\r\n"},
        {"stored NUL before a dot", Source::kStuffed, "a\r\n\0.\r\n.\r\n"s, "a\r\n..\r\n.\r\n"},
        {"stored NULs before a doubled dot", Source::kStuffed, "\0..x\r\n.\r\n"s, "...x\r\n.\r\n"},
        {"stored lone CR before a dot", Source::kStuffed, "a\r.\r\n.\r\n", "a\r..\r\n.\r\n"},
        {"stored doubling dot with NULs alone", Source::kStuffed, ".\0\0\r\n.\r\n"s, "\r\n.\r\n"},
        {"stored doubling dot, NUL, dot", Source::kStuffed, "a\r\n.\0.x\r\n.\r\n"s, "a\r\n..x\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, c.text.size()}) {
            EXPECT_EQ(Written(c.source, c.text, piece), c.wire) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(DotFrameWriter, ABlockOfLinesGetsItsEndLine) {
    EXPECT_EQ(DotFrameWriter::Block(""), ".\r\n");
    EXPECT_EQ(DotFrameWriter::Block("a\r\n.b\r\n"), "a\r\n..b\r\n.\r\n");
    EXPECT_EQ(DotFrameWriter::Block("g \0.\r\n"s), "g .\r\n.\r\n");
    EXPECT_EQ(DotFrameWriter::Block("last without end"), "last without end\r\n.\r\n");
}

} // namespace
