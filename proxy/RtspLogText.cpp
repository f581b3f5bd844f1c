/*
 * Runs each byte through a small state machine whose members outlive the call: a line break starts
 * tracking, tracking compares the lower-cased line start with the hidden names, and a full match
 * drops the rest of that line.
 */
#include "proxy/RtspLogText.h"

#include <algorithm>

namespace {

const std::string kHidden[] = {"authorization:", "proxy-authorization:"};

bool StartsAHiddenName(const std::string& text) {
    for (const std::string& name : kHidden)
        if (name.compare(0, text.size(), text) == 0) return true;
    return false;
}

bool IsAHiddenName(const std::string& text) {
    for (const std::string& name : kHidden)
        if (name == text) return true;
    return false;
}

} // namespace

std::string RtspLogText::Take(const char* data, size_t length, size_t limit) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            m_LineStart.clear();
            m_Tracking = true;
            m_Hiding = false;
            out += c;
            continue;
        }
        if (m_Hiding) continue;
        out += c;
        if (!m_Tracking) continue;
        m_LineStart += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (IsAHiddenName(m_LineStart)) {
            out += " ***";
            m_Hiding = true;
            m_Tracking = false;
        } else if (!StartsAHiddenName(m_LineStart)) {
            m_Tracking = false;
        }
    }
    // Without a NUL, find gives npos, the largest size_t, so the minimum falls to the other two.
    // The cut comes after the loop so that the members reflect the whole read.
    const size_t end = out.find('\0');
    out.resize(std::min({end, limit, out.size()}));
    return out;
}
