#include "mail/PopMessageData.h"

#include "mail/SmtpDataReceiver.h"

namespace {

bool IsEndLine(std::string_view line) { return line == ".\r\n" || line == ".\n"; }

bool IsBlankLine(std::string_view line) { return line == "\r\n" || line == "\n"; }

} // namespace

bool PopMessageData::Add(std::string_view bytes, const Sink& sink, bool& stored) {
    stored = true;
    if (m_Complete) return true;
    std::string out;
    while (!bytes.empty() && !m_Complete) {
        const size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            m_Line.append(bytes);
            bytes = {};
            // A line that long is no end line: write its start on.
            if (m_Line.size() > kMaxHeldLine) {
                TakeLine(m_Line, false, out);
                m_Line.clear();
            }
            break;
        }
        m_Line.append(bytes.substr(0, lf + 1));
        bytes.remove_prefix(lf + 1);
        if (m_LineStart && IsEndLine(m_Line))
            m_Complete = true;
        else
            TakeLine(m_Line, true, out);
        m_Line.clear();
    }
    if (!out.empty()) stored = sink(out);
    return m_Complete;
}

void PopMessageData::TakeLine(std::string_view line, bool whole, std::string& out) {
    if (m_LineStart) {
        if (!line.empty() && line[0] == '.') line.remove_prefix(1);
        if (m_InHeader) {
            if (IsBlankLine(line)) {
                m_InHeader = false;
                m_Dropping = false;
            } else if (line[0] != ' ' && line[0] != '\t') {
                m_Dropping = SmtpDataReceiver::IsEnvelopeLine(line);
            }
        }
    }
    if (!m_Dropping || !m_InHeader) out.append(line);
    m_LineStart = whole;
}
