/*
 * Turns the bytes of a message as they arrive from the POP3 server into the text to store. Add
 * cuts them into lines, holds an unfinished line in m_Line until the next call, and stops at the
 * line with the single dot. TakeLine undoes the dot stuffing and leaves out envelope lines of the
 * header. State carries over between calls, so the pieces must come in order.
 */
#include "mail/PopMessageData.h"

#include "mail/SmtpDataReceiver.h"

#include <cstring>

namespace {

bool IsBlankLine(std::string_view line) { return line == "\r\n" || line == "\n"; }

bool EndsInCrLf(std::string_view line) { return line.size() >= 2 && line.substr(line.size() - 2) == "\r\n"; }

// A line as a whole, unless it holds a NUL: byte by byte, the common line cost
// a fetch four times the time.
void AppendWithoutNul(std::string_view line, std::string& out) {
    if (std::memchr(line.data(), '\0', line.size()) == nullptr) {
        out.append(line);
        return;
    }
    for (const char c : line)
        if (c != '\0') out += c;
}

} // namespace

bool PopMessageData::StatusLineEndsInCrLf(std::string_view reply) {
    const size_t lf = reply.find('\n');
    return lf == std::string_view::npos || (lf > 0 && reply[lf - 1] == '\r');
}

// With CR LF lines, "a\n.\r\n" does not end the message: the dot line follows a bare LF and is
// data.
bool PopMessageData::IsEndLine(std::string_view line, bool afterCrLf, bool crLfLines) {
    if (crLfLines) return afterCrLf && line == ".\r\n";
    return line == ".\r\n" || line == ".\n";
}

bool PopMessageData::Add(std::string_view bytes, const Sink& sink, bool& stored) {
    stored = true;
    if (m_Complete) return true;
    std::string out;
    while (!bytes.empty() && !m_Complete) {
        const size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            m_Line.append(bytes);
            bytes = {};
            // A line that long is no end line: write its start on. A CR at
            // the cut waits: it may begin the line's CR LF.
            if (m_Line.size() > kMaxHeldLine) {
                // Were the CR written on, the next piece would be a bare "\n", m_AfterCrLf would
                // be false, and an end line right after it would be missed.
                const bool heldCr = m_Line.back() == '\r';
                TakeLine(std::string_view(m_Line).substr(0, m_Line.size() - (heldCr ? 1 : 0)), false, out);
                m_Line.clear();
                if (heldCr) m_Line.push_back('\r');
            }
            break;
        }
        m_Line.append(bytes.substr(0, lf + 1));
        bytes.remove_prefix(lf + 1);
        if (m_LineStart && IsEndLine(m_Line, m_AfterCrLf, m_CrLfLines))
            m_Complete = true;
        else
            TakeLine(m_Line, true, out);
        // Set only after the test above, which needs to know how the line before ended.
        m_AfterCrLf = EndsInCrLf(m_Line);
        m_Line.clear();
    }
    // One call of the sink takes all lines of this piece; with nothing to write, `stored` stays
    // true.
    if (!out.empty()) stored = sink(out);
    return m_Complete;
}

void PopMessageData::TakeLine(std::string_view line, bool whole, std::string& out) {
    if (m_LineStart) {
        // A line sent as "..A" is stored as ".A".
        if (!line.empty() && line[0] == '.') line.remove_prefix(1);
        if (m_InHeader) {
            if (IsBlankLine(line)) {
                m_InHeader = false;
                m_Dropping = false;
            } else if (line[0] != ' ' && line[0] != '\t') {
                // A folded line skips this test and shares the fate of the header line it
                // continues.
                m_Dropping = SmtpDataReceiver::IsEnvelopeLine(line);
            }
        }
    }
    if (!m_Dropping || !m_InHeader) AppendWithoutNul(line, out);
    // After a cut the next piece continues the same line: a dot at its start is data and stays.
    m_LineStart = whole;
}
