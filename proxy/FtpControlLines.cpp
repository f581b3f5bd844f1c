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
    piece = m_Held.substr(0, kMaxLine);
    m_Held.erase(0, kMaxLine);
    whole = false;
    m_InLongLine = true;
    return true;
}
