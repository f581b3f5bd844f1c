// The dot rule of every dot-ended text: whatever a reader drops or takes for
// a line end, the text's own lines never hold its end line.
#include "mail/DotFrameWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Source = DotFrameWriter::Source;
using namespace std::string_literals;

// The text fed in pieces of `piece` bytes, then its end.
std::string Written(Source source, const std::string& text, size_t piece) {
    DotFrameWriter writer(source);
    std::string out;
    for (size_t offset = 0; offset < text.size(); offset += piece) writer.Append(text.substr(offset, piece), out);
    writer.End(out);
    return out;
}

// The lines a reader finds that ends them at CR LF, at an LF (dropping a CR
// before it, as Python's nntplib and poplib do) or at either of CR and LF.
std::vector<std::string> LinesAt(const std::string& wire, const std::string& ends, bool pairOnly) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (pairOnly ? wire.compare(i, 2, "\r\n") != 0 : ends.find(wire[i]) == std::string::npos) continue;
        lines.push_back(wire.substr(start, i - start));
        if (ends == "\n" && !lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
        if (pairOnly) ++i;
        start = i + 1;
    }
    return lines;
}

TEST(DotFrameWriter, NulsGoAndEveryDotThatThenBeginsALineIsDoubledOnce) {
    struct Case {
        const char* name;
        Source source;
        std::string text;
        std::string wire;
    };
    const Case cases[] = {
        {"plain text gets its end", Source::kPlain, "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"nothing at all", Source::kPlain, "", ".\r\n"},
        {"a leading dot, first line too", Source::kPlain, ".a\r\n.\r\n", "..a\r\n..\r\n.\r\n"},
        {"behind a bare LF", Source::kPlain, "a\n.\n", "a\n..\n\r\n.\r\n"},
        {"NUL before a dot", Source::kPlain, "a\r\n\0.\r\nb"s, "a\r\n..\r\nb\r\n.\r\n"},
        {"NULs before a stuffed-looking line", Source::kPlain, "\0\0..x\r\n"s, "...x\r\n.\r\n"},
        {"NULs inside a line", Source::kPlain, "a\0b\r\n\0"s, "ab\r\n.\r\n"},
        {"behind a lone CR", Source::kPlain, "a\r.\r\n", "a\r..\r\n.\r\n"},
        {"a last lone CR", Source::kPlain, "a\r", "a\r\r\n.\r\n"},
        {"a dot inside a line", Source::kPlain, "a.b\r\n", "a.b\r\n.\r\n"},
        {"stored form keeps its doubled dots and its end", Source::kStuffed, "..a\r\nb\r\n.\r\n",
         "..a\r\nb\r\n.\r\n"},
        {"stored NUL before a dot", Source::kStuffed, "a\r\n\0.\r\n.\r\n"s, "a\r\n..\r\n.\r\n"},
        {"stored NULs before a doubled dot", Source::kStuffed, "\0..x\r\n.\r\n"s, "...x\r\n.\r\n"},
        {"stored lone CR before a dot", Source::kStuffed, "a\r.\r\n.\r\n", "a\r..\r\n.\r\n"},
        {"stored doubling dot with NULs alone", Source::kStuffed, ".\0\0\r\n.\r\n"s, "\r\n.\r\n"},
        {"stored doubling dot, NUL, dot", Source::kStuffed, "a\r\n.\0.x\r\n.\r\n"s, "a\r\n..x\r\n.\r\n"},
        {"stored bare LF before a dot line", Source::kStuffed, "a\n.\r\nb\r\n.\r\n", "a\n..\r\nb\r\n.\r\n"},
        {"stored bare LF before two dots", Source::kStuffed, "a\n..b\r\n.\r\n", "a\n...b\r\n.\r\n"},
        {"stored CR NUL LF is CR LF", Source::kStuffed, "a\r\0\n..b\r\n.\r\n"s, "a\r\n..b\r\n.\r\n"},
        {"stored dot line with text behind it", Source::kStuffed, "a\r\n.\r\nb\r\n.\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {"stored dot line with NULs behind it", Source::kStuffed, "a\r\n.\r\n\0\0"s, "a\r\n.\r\n"},
        {"stored dot and lone CR", Source::kStuffed, "a\r\n.\rb\r\n.\r\n", "a\r\n..\rb\r\n.\r\n"},
        {"stored text without its end", Source::kStuffed, "a\r\nb", "a\r\nb\r\n.\r\n"},
        {"stored text ending in a bare LF", Source::kStuffed, "a\n", "a\n\r\n.\r\n"},
        {"stored end cut short", Source::kStuffed, "a\r\n.", "a\r\n.\r\n"},
        {"stored end without its LF", Source::kStuffed, "a\r\n.\r", "a\r\n.\r\n"},
        {"stored nothing", Source::kStuffed, "", ".\r\n"},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, std::max<size_t>(c.text.size(), 1)}) {
            EXPECT_EQ(Written(c.source, c.text, piece), c.wire) << c.name << " in pieces of " << piece;
        }
    }
}

// Every text of a few bytes of the ones that matter: whatever a reader takes
// for a line end, the one "." line is the last, no NUL goes out, and the
// end begins a line for a reader that wants CR LF.
TEST(DotFrameWriter, TheEndLineIsTheOnlyDotLineForEveryReader) {
    const std::string alphabet("a.\r\n\0", 5);
    for (const Source source : {Source::kPlain, Source::kStuffed}) {
        for (size_t length = 0; length <= 6; ++length) {
            size_t combinations = 1;
            for (size_t i = 0; i < length; ++i) combinations *= alphabet.size();
            for (size_t index = 0; index < combinations; ++index) {
                std::string text;
                for (size_t rest = index, i = 0; i < length; ++i, rest /= alphabet.size())
                    text += alphabet[rest % alphabet.size()];
                const std::string wire = Written(source, text, 1);
                ASSERT_EQ(wire.find('\0'), std::string::npos);
                ASSERT_GE(wire.size(), 3u);
                ASSERT_EQ(wire.compare(wire.size() - 3, 3, ".\r\n"), 0);
                ASSERT_TRUE(wire.size() == 3 || (wire.size() >= 5 && wire.compare(wire.size() - 5, 2, "\r\n") == 0));
                for (const auto& lines : {LinesAt(wire, "", true), LinesAt(wire, "\n", false),
                                          LinesAt(wire, "\r\n", false)}) {
                    for (size_t i = 0; i + 1 < lines.size(); ++i) {
                        // The CR of the end line's CR LF, read as a line end of its own.
                        if (i + 2 == lines.size() && lines[i] == "." && lines.back().empty()) break;
                        ASSERT_NE(lines[i], ".") << "text " << ::testing::PrintToString(text) << " wire "
                                                 << ::testing::PrintToString(wire);
                    }
                }
                ASSERT_EQ(Written(source, text, text.size() + 1), wire);
            }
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
