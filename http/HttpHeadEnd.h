#pragma once
// Where a message head ends: at its first empty line. A head's lines end in
// CR LF or in a bare LF, also both in one head (RFC 9112 section 2.2), so its
// empty line is CR LF or a bare LF, whichever way the line before it ended.
// Every reader of a head (a client's request, an origin's answer, a program's
// or an extension's output, a cached copy, the fetchers' own heads) ends it
// here: a reader that looked for CR LF CR LF first would pass over an earlier
// bare-LF end and take body bytes for the head. Bytes may come in pieces.
#include <cstddef>
#include <string_view>

class HttpHeadEnd {
public:
    static constexpr size_t npos = std::string_view::npos;

    // The end of the head at the start of a whole text.
    static HttpHeadEnd Of(std::string_view text);

    // Reads on where the bytes fed before left off; answers how many of these
    // bytes belong to the head, its empty line included: all of them while
    // the head goes on, none once it has ended.
    size_t Feed(std::string_view bytes);

    bool Found() const { return m_After != npos; }
    // Offsets in all the bytes fed (npos until found): where the empty line
    // begins, the last field's line end before it, and where the body begins.
    size_t EmptyLine() const { return m_EmptyLine; }
    size_t After() const { return m_After; }

private:
    // Where the reader stands: inside a line, at the start of one, or behind
    // the CR that begins one.
    enum class Place { InLine, LineStart, LineStartCr };

    Place m_Place = Place::InLine;
    size_t m_Read = 0;
    size_t m_EmptyLine = npos;
    size_t m_After = npos;
};
