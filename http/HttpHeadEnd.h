#pragma once
// Where a message head ends: at its first empty line. A head's lines end in
// CR LF or in a bare LF, also both in one head (RFC 9112 section 2.2), so its
// empty line is CR LF or a bare LF, whichever way the line before it ended.
// Every reader of a head (a client's request, an origin's answer, a program's
// or an extension's output, a cached copy, the fetchers' own heads) ends it
// here: a reader that looked for CR LF CR LF first would pass over an earlier
// bare-LF end and take body bytes for the head. Bytes may come in pieces.
//
// A CR that is not followed by LF breaks the head (RFC 9112 section 2.2: a
// bare CR makes its element invalid): lines ending in CR CR LF would read as
// lines whose text ends in CR, their "empty" line as a line holding a CR, and
// the head as going on into the body, which readers that end lines at a bare
// CR, or that drop it, cut elsewhere. Reading stops there; the reader refuses
// the head.
#include <cstddef>
#include <string_view>

class HttpHeadEnd {
public:
    static constexpr size_t npos = std::string_view::npos;

    // The end of the head at the start of a whole text.
    static HttpHeadEnd Of(std::string_view text);

    // Reads on where the bytes fed before left off; answers how many of these
    // bytes belong to the head, its empty line included: all of them while
    // the head goes on, none once it has ended or broken. A head that breaks
    // takes the bytes up to its bare CR.
    size_t Feed(std::string_view bytes);

    bool Found() const { return m_After != npos; }
    // A CR not followed by LF came before the empty line: the head is
    // refused, and no end is found.
    bool Broken() const { return m_Broken; }
    // Found or broken: nothing further decides about the head.
    bool Decided() const { return Found() || Broken(); }
    // Offsets in all the bytes fed (npos until found): where the empty line
    // begins, the last field's line end before it, and where the body begins.
    size_t EmptyLine() const { return m_EmptyLine; }
    size_t After() const { return m_After; }

private:
    // Where the reader stands: inside a line, behind a CR inside one, at the
    // start of one, or behind the CR that begins one.
    enum class Place { InLine, InLineCr, LineStart, LineStartCr };

    size_t Break(size_t taken);

    Place m_Place = Place::InLine;
    size_t m_Read = 0;
    size_t m_EmptyLine = npos;
    size_t m_After = npos;
    bool m_Broken = false;
};
