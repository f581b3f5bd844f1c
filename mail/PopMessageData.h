#pragma once
// The data of one RETR reply, turned back into the message it carries: the
// lines arrive in pieces of any size; the reply ends at CR LF "." CR LF
// (RFC 1939; its status line's CR LF counts), found in the bytes as they
// came, or, from a server whose status line ends in a bare LF (its lines
// end so), at a "." line behind any LF; lines beginning with "." lose that
// stuffed dot (header lines too);
// NUL bytes are left out of the stored message, once the line that holds
// them has been read; sender-written envelope lines
// ("X-MailFr-/X-MailTo-Ixta-Server:" and their continuations) are dropped
// from the header, since delivery would take them for the server's own. A
// "." line whose line ends are not both CR LF is a line of the message: a
// server that reads bare line ends would end there, and what followed would
// be taken for the next replies. Only the line in progress is held, so
// memory stays small whatever the message size.
#include <functional>
#include <string>
#include <string_view>

class PopMessageData {
public:
    // Receives the message bytes, in order; false when they could not be stored.
    using Sink = std::function<bool(std::string_view)>;

    // `crLfLines`: the reply comes from a server whose lines end in CR LF.
    explicit PopMessageData(bool crLfLines = true) : m_CrLfLines(crLfLines) {}
    // A reply's status line ends in CR LF (or has not ended yet): the
    // server's lines end so, and only CR LF "." CR LF ends its data.
    static bool StatusLineEndsInCrLf(std::string_view reply);
    // The line (with its LF) ends a reply's data, the line before having
    // ended in CR LF or not, from a server whose lines end as said.
    static bool IsEndLine(std::string_view line, bool afterCrLf, bool crLfLines);

    // A line still without its LF is written on once this much of it is held.
    static constexpr size_t kMaxHeldLine = 2048;

    // One piece of reply data: true once the final "." line has arrived
    // (what follows it is ignored). `stored` becomes false when the sink failed.
    bool Add(std::string_view bytes, const Sink& sink, bool& stored);
    bool IsComplete() const { return m_Complete; }

private:
    // One whole line (with its LF), or the start of a long one.
    void TakeLine(std::string_view line, bool whole, std::string& out);

    std::string m_Line;
    bool m_CrLfLines = true;
    bool m_InHeader = true;
    bool m_LineStart = true;
    // The line under way follows a CR LF.
    bool m_AfterCrLf = true;
    bool m_Dropping = false;
    bool m_Complete = false;
};
