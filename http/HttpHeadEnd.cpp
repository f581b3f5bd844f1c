#include "http/HttpHeadEnd.h"

#include <cstring>

namespace {

// The first CR or LF at or after `from`, or `size` without one.
size_t NextCrOrLf(const char* data, size_t from, size_t size) {
    const void* lf = std::memchr(data + from, '\n', size - from);
    const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : size;
    const void* cr = std::memchr(data + from, '\r', end - from);
    return cr ? static_cast<size_t>(static_cast<const char*>(cr) - data) : end;
}

} // namespace

HttpHeadEnd HttpHeadEnd::Of(std::string_view text) {
    HttpHeadEnd end;
    end.Feed(text);
    return end;
}

size_t HttpHeadEnd::Break(size_t taken) {
    m_Broken = true;
    m_Read += taken;
    return taken;
}

size_t HttpHeadEnd::Feed(std::string_view bytes) {
    if (Decided()) return 0;
    const char* data = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = data[i];
        switch (m_Place) {
        case Place::InLine:
            // Most bytes lie inside lines: on to the next CR or LF at once.
            i = NextCrOrLf(data, i, bytes.size());
            if (i == bytes.size()) break;
            m_Place = data[i] == '\n' ? Place::LineStart : Place::InLineCr;
            break;
        case Place::InLineCr:
            if (c != '\n') return Break(i);
            m_Place = Place::LineStart;
            break;
        case Place::LineStart:
        case Place::LineStartCr:
            if (c == '\n') {
                // An empty line: LF alone at a line's start, or CR LF.
                m_After = m_Read + i + 1;
                m_EmptyLine = m_After - (m_Place == Place::LineStartCr ? 2 : 1);
                m_Read = m_After;
                return i + 1;
            }
            if (m_Place == Place::LineStartCr) return Break(i);
            m_Place = c == '\r' ? Place::LineStartCr : Place::InLine;
            break;
        }
    }
    m_Read += bytes.size();
    return bytes.size();
}
