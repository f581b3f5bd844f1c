#include "http/HttpHeadEnd.h"

#include <cstring>

HttpHeadEnd HttpHeadEnd::Of(std::string_view text) {
    HttpHeadEnd end;
    end.Feed(text);
    return end;
}

size_t HttpHeadEnd::Feed(std::string_view bytes) {
    if (Found()) return 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (m_Place == Place::InLine) {
            // Most bytes lie inside lines: on to the next line end at once.
            const void* lf = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
            if (!lf) break;
            i = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
            m_Place = Place::LineStart;
        } else if (c == '\n') {
            // An empty line: LF alone at a line's start, or CR LF.
            m_After = m_Read + i + 1;
            m_EmptyLine = m_After - (m_Place == Place::LineStartCr ? 2 : 1);
            m_Read = m_After;
            return i + 1;
        } else {
            m_Place = c == '\r' && m_Place == Place::LineStart ? Place::LineStartCr : Place::InLine;
        }
    }
    m_Read += bytes.size();
    return bytes.size();
}
