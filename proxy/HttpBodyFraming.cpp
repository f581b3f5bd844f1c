#include "proxy/HttpBodyFraming.h"

#include "foundation/StringHelpers.h"
#include "http/CHttpHeader.h"

#include <algorithm>
#include <cstring>

namespace {

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

// A Content-Length value: digits only, at most 18 of them.
bool ReadLength(const std::string& text, uint64_t& length) {
    if (text.empty() || text.size() > 18) return false;
    length = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The last coding of a Transfer-Encoding list is chunked.
bool EndsChunked(const std::string& value) {
    const std::string lower = StrToLower(value);
    const size_t comma = lower.rfind(',');
    return Trimmed(comma == std::string::npos ? lower : lower.substr(comma + 1)) == "chunked";
}

// Every Content-Length field of the head agrees; false when two differ or one is unreadable.
bool HeadLength(const std::string& head, bool& present, uint64_t& length) {
    present = false;
    size_t pos = head.find('\n');
    while (pos != std::string::npos && pos + 1 < head.size()) {
        const size_t end = head.find('\n', pos + 1);
        const std::string line = head.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
        pos = end;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || !StrEqualsNoCase(Trimmed(line.substr(0, colon)), "Content-Length")) continue;
        uint64_t value = 0;
        if (!ReadLength(Trimmed(line.substr(colon + 1)), value) || (present && value != length)) return false;
        present = true;
        length = value;
    }
    return true;
}

} // namespace

bool HttpBodyFraming::FindField(const std::string& head, const char* name, std::string& value) {
    size_t pos = head.find('\n');
    while (pos != std::string::npos && pos + 1 < head.size()) {
        const size_t end = head.find('\n', pos + 1);
        const std::string line = head.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
        pos = end;
        const size_t colon = line.find(':');
        if (colon != std::string::npos && StrEqualsNoCase(Trimmed(line.substr(0, colon)), name)) {
            value = Trimmed(line.substr(colon + 1));
            return true;
        }
    }
    return false;
}

int32_t HttpBodyFraming::ReadStatus(const std::string& head) {
    if (head.compare(0, 5, "HTTP/") != 0) return -1;
    const size_t blank = head.find(' ');
    if (blank == std::string::npos || head.size() < blank + 4) return -1;
    int32_t status = 0;
    for (size_t i = blank + 1; i < blank + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') return -1;
        status = status * 10 + (head[i] - '0');
    }
    return status;
}

bool HttpBodyFraming::ResponseCloses(const std::string& head) {
    std::string connection;
    FindField(head, "Connection", connection);
    connection = StrToLower(connection);
    if (connection.find("close") != std::string::npos) return true;
    const bool http10 = head.compare(0, 8, "HTTP/1.0") == 0;
    return http10 && connection.find("keep-alive") == std::string::npos;
}

bool HttpBodyFraming::FrameRequest(const CHttpHeader& header) {
    const char* coding = header.GetHeader("Transfer-Encoding:");
    const bool hasLength = *header.GetHeader("Content-Length:") != '\0';
    if (*coding) {
        if (hasLength || !EndsChunked(coding)) return false;
        Start(Kind::Chunked);
        return true;
    }
    if (header.GetContentLength() < 0) return false;
    if (hasLength) {
        uint64_t length = 0;
        std::string text = Trimmed(header.GetHeader("Content-Length:"));
        if (!ReadLength(text, length)) return false;
        Start(length ? Kind::Length : Kind::None, length);
        return true;
    }
    Start(Kind::None);
    return true;
}

bool HttpBodyFraming::FrameResponse(const std::string& head, int32_t status, const std::string& method) {
    if (StrEqualsNoCase(method, "HEAD") || (status >= 100 && status < 200) || status == 204 || status == 304) {
        Start(Kind::None);
        return true;
    }
    std::string coding;
    if (FindField(head, "Transfer-Encoding", coding)) {
        // Chunked framing wins over any length; other codings run to the close.
        Start(EndsChunked(coding) ? Kind::Chunked : Kind::UntilClose);
        return true;
    }
    bool present = false;
    uint64_t length = 0;
    if (!HeadLength(head, present, length)) return false;
    if (present)
        Start(length ? Kind::Length : Kind::None, length);
    else
        Start(Kind::UntilClose);
    return true;
}

void HttpBodyFraming::Start(Kind kind, uint64_t length) {
    m_Kind = kind;
    m_Left = length;
    m_Phase = Phase::Size;
    m_Line.clear();
    m_Failed = false;
    m_Done = kind == Kind::None || (kind == Kind::Length && length == 0);
}

bool HttpBodyFraming::TakeLine(const char* data, size_t length, size_t& used) {
    const void* end = std::memchr(data + used, '\n', length - used);
    const size_t stop = end ? static_cast<size_t>(static_cast<const char*>(end) - data) + 1 : length;
    m_Line.append(data + used, stop - used);
    used = stop;
    if (m_Line.size() > kMaxLine) {
        m_Failed = true;
        return false;
    }
    return end != nullptr;
}

void HttpBodyFraming::EndOfSizeLine() {
    std::string line = m_Line;
    m_Line.clear();
    line.pop_back(); // the '\n' that ended it
    if (size_t semicolon = line.find(';'); semicolon != std::string::npos) line.erase(semicolon);
    line = Trimmed(line);
    if (line.empty() || line.size() > 15) {
        m_Failed = true;
        return;
    }
    uint64_t size = 0;
    for (char c : line) {
        const char lower = static_cast<char>(c | 0x20);
        const int digit = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
        if (digit < 0) {
            m_Failed = true;
            return;
        }
        size = size * 16 + static_cast<uint64_t>(digit);
    }
    m_Left = size;
    m_Phase = size ? Phase::Data : Phase::Trailer;
}

size_t HttpBodyFraming::Consume(const char* data, size_t length, std::string* payload) {
    if (m_Done || m_Failed) return 0;
    switch (m_Kind) {
    case Kind::None: return 0;
    case Kind::UntilClose:
        if (payload) payload->append(data, length);
        return length;
    case Kind::Length: {
        const size_t taken = static_cast<size_t>(std::min<uint64_t>(m_Left, length));
        m_Left -= taken;
        m_Done = m_Left == 0;
        if (payload) payload->append(data, taken);
        return taken;
    }
    case Kind::Chunked: break;
    }
    size_t used = 0;
    while (used < length && !m_Done && !m_Failed) {
        if (m_Phase == Phase::Data) {
            const size_t taken = static_cast<size_t>(std::min<uint64_t>(m_Left, length - used));
            if (payload) payload->append(data + used, taken);
            used += taken;
            m_Left -= taken;
            if (m_Left == 0) m_Phase = Phase::DataEnd;
            continue;
        }
        if (!TakeLine(data, length, used)) break;
        if (m_Phase == Phase::Size) {
            EndOfSizeLine();
        } else if (m_Phase == Phase::DataEnd) {
            // The data of a chunk ends with its own line end and nothing else.
            m_Failed = m_Line != "\r\n" && m_Line != "\n";
            m_Line.clear();
            m_Phase = Phase::Size;
        } else {
            // Trailer fields until the empty line.
            m_Done = m_Line == "\r\n" || m_Line == "\n";
            m_Line.clear();
        }
    }
    return used;
}
