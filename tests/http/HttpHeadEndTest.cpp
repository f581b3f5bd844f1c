#include "http/HttpHeadEnd.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr size_t npos = HttpHeadEnd::npos;

struct HeadCase {
    const char* name;
    std::string text;
    size_t emptyLine;
    size_t after;
    // For a head a bare CR breaks: the bytes taken, up to that CR.
    size_t brokenAt = npos;
};

std::string Shown(std::string_view text) {
    std::string shown;
    for (char c : text) shown += c == '\r' ? "<CR>" : c == '\n' ? "<LF>" : std::string(1, c);
    return shown;
}

// A head ends at its first empty line, whichever way its lines end.
const HeadCase kCases[] = {
    {"CR LF", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 23, 25},
    {"bare LF", "HTTP/1.1 200 OK\nA: b\n\nbody", 21, 22},
    {"mixed, CR LF last", "HTTP/1.1 200 OK\nA: b\r\n\r\nbody", 22, 24},
    {"mixed, bare LF last", "HTTP/1.1 200 OK\r\nA: b\r\n\nbody", 23, 24},
    {"LF CR LF", "HTTP/1.1 200 OK\nA: b\n\r\nbody", 21, 23},
    {"CR LF CR LF in a body behind a bare-LF head", "HTTP/1.1 200 OK\nA: b\n\n<p>\r\n\r\n</p>", 21, 22},
    {"LF LF in a body behind a CR LF head", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nx\n\ny", 23, 25},
    {"a bare CR in the body is the body's", "A: b\r\n\r\nx\ry\r\r\n", 6, 8},
    {"empty head", "\r\n\r\n", 2, 4},
    {"partial: no empty line yet", "HTTP/1.1 200 OK\r\nA: b\r\n", npos, npos},
    {"partial: CR of the empty line only", "HTTP/1.1 200 OK\r\nA: b\r\n\r", npos, npos},
    {"partial: nothing", "", npos, npos},
    {"partial: CR inside a line", "A: b\r", npos, npos},
    // A CR not followed by LF: no end is found, however the lines go on.
    {"CR CR LF lines", "HTTP/1.1 200 OK\r\r\nA: b\r\r\n\r\r\n<html>\r\n\r\n", npos, npos, 16},
    {"CR CR LF empty line behind LF lines", "A: b\n\r\r\nC: d\n\n", npos, npos, 6},
    {"bare CR line ends", "HTTP/1.1 200 OK\rA: b\r\rbody\n\n", npos, npos, 16},
    {"a bare CR inside a field", "A: b\rc\r\n\r\n", npos, npos, 5},
};

} // namespace

TEST(HttpHeadEnd, EndsAtTheFirstEmptyLineOfEitherForm) {
    for (const HeadCase& c : kCases) {
        const HttpHeadEnd end = HttpHeadEnd::Of(c.text);
        EXPECT_EQ(end.Found(), c.after != npos) << c.name;
        EXPECT_EQ(end.Broken(), c.brokenAt != npos) << c.name;
        EXPECT_EQ(end.EmptyLine(), c.emptyLine) << c.name << ": " << Shown(c.text);
        EXPECT_EQ(end.After(), c.after) << c.name << ": " << Shown(c.text);
    }
}

TEST(HttpHeadEnd, PiecesEndItWhereTheWholeTextDoes) {
    for (const HeadCase& c : kCases) {
        for (size_t size = 1; size <= 3; ++size) {
            HttpHeadEnd end;
            size_t taken = 0;
            for (size_t at = 0; at < c.text.size(); at += size)
                taken += end.Feed(std::string_view(c.text).substr(at, size));
            EXPECT_EQ(end.After(), c.after) << c.name << " in pieces of " << size;
            EXPECT_EQ(end.EmptyLine(), c.emptyLine) << c.name << " in pieces of " << size;
            // The bytes taken are the head's, up to its end or its bare CR;
            // all of them while it goes on.
            const size_t head = c.brokenAt != npos ? c.brokenAt : c.after != npos ? c.after : c.text.size();
            EXPECT_EQ(taken, head) << c.name << " in pieces of " << size;
            EXPECT_EQ(end.Broken(), c.brokenAt != npos) << c.name << " in pieces of " << size;
        }
    }
}
