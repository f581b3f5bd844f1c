#include "proxy/FtpControlLines.h"

bool FtpControlLines::Next(std::string& piece, bool& whole) {
    const size_t end = m_Held.find('\n');
    if (end != std::string::npos && end < kMaxLine) {
        piece = m_Held.substr(0, end + 1);
        m_Held.erase(0, end + 1);
        whole = !m_InLongLine;
        m_InLongLine = false;
        return true;
    }
    if (m_Held.size() < kMaxLine && end == std::string::npos) return false;
    // A piece never ends in a CR: the byte behind it, in the next piece,
    // decides whether it stands alone (and the line is refused).
    const size_t cut = m_Held[kMaxLine - 1] == '\r' ? kMaxLine - 1 : kMaxLine;
    piece = m_Held.substr(0, cut);
    m_Held.erase(0, cut);
    whole = false;
    m_InLongLine = true;
    return true;
}
