#include "proxy/HttpBodyFraming.h"

#include "foundation/StringHelpers.h"
#include "http/CHttpHeader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

// A request's Transfer-Encoding list: codings (tokens, each with any
// parameters), chunked last and only there. `codings` gets the list as sent,
// without empty items.
bool ReadCodings(const std::string& list, std::string& codings) {
    codings.clear();
    bool chunkedLast = false;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = Trimmed(list.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        if (chunkedLast) return false;
        const std::string name = Trimmed(item.substr(0, item.find(';')));
        if (!CHttpHeader::IsFieldName(name.data(), name.data() + name.size())) return false;
        chunkedLast = StrEqualsNoCase(item, "chunked");
        codings += (codings.empty() ? "" : ", ") + item;
    }
    return chunkedLast;
}

// A request line with the version HTTP/1.1 in a token of its own behind the
// URL: only such a request may frame its body in chunks.
bool IsHttp11(const CHttpHeader& header) {
    return header.GetTokenCount() >= 3 && std::strcmp(header.GetVersionToken(), "HTTP/1.1") == 0;
}

// A status line of HTTP/1.1 or a later 1.x (or a later major version: a
// reader of it knows chunks too); an unreadable version is none of them.
bool IsHttp11Status(const std::string& head) {
    if (head.size() < 8 || head.compare(0, 5, "HTTP/") != 0 || head[6] != '.') return false;
    const char major = head[5];
    const char minor = head[7];
    if (major < '0' || major > '9' || minor < '0' || minor > '9') return false;
    return major > '1' || (major == '1' && minor >= '1');
}

// A byte that no chunk line may hold: a control character other than TAB.
bool IsControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }

bool HexDigit(char c, int& digit) {
    const char lower = static_cast<char>(c | 0x20);
    digit = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    return digit >= 0;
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
        if (!CHttpHeader::ReadContentLength(Trimmed(line.substr(colon + 1)), value) || (present && value != length))
            return false;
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
    if (connection.find("close") != std::string::npos || FramingIsFaulty(head)) return true;
    const bool http10 = head.compare(0, 8, "HTTP/1.0") == 0;
    return http10 && connection.find("keep-alive") == std::string::npos;
}

bool HttpBodyFraming::FramingIsFaulty(const std::string& head) {
    std::string coding;
    return !IsHttp11Status(head) && FindField(head, "Transfer-Encoding", coding);
}

bool HttpBodyFraming::FrameRequest(CHttpHeader& header, std::string& bodyStart, std::string& after) {
    // The parser has judged the field lines and the lengths already.
    if (header.IsMalformed()) return false;
    const bool coded = header.HasHeader("Transfer-Encoding:");
    const bool sized = header.HasHeader("Content-Length:");
    if (coded) {
        std::string codings;
        if (sized || !IsHttp11(header) ||
            !ReadCodings(header.GetHeaderList("Transfer-Encoding:"), codings))
            return false;
        header.RemoveHeaders("Transfer-Encoding:");
        header.SetHeader("Transfer-Encoding:", codings.c_str());
        Start(Kind::Chunked);
        m_Strict = true;
    } else if (sized) {
        const auto length = static_cast<uint64_t>(header.GetContentLength());
        header.RemoveHeaders("Content-Length:");
        header.SetHeader("Content-Length:", std::to_string(length).c_str());
        Start(length ? Kind::Length : Kind::None, length);
    } else {
        Start(Kind::None);
    }
    if (m_Kind == Kind::Length) {
        // The header holds the body's bytes up to its length.
        bodyStart.assign(header.GetBody(), header.GetBodyLength());
        Consume(bodyStart.data(), bodyStart.size());
        after = header.GetBytesAfterBody();
        return true;
    }
    std::string rest = header.GetBytesAfterBody();
    const size_t body = Consume(rest.data(), rest.size());
    if (m_Failed) return false;
    bodyStart = rest.substr(0, body);
    after = rest.substr(body);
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
    m_Strict = false;
    m_Done = kind == Kind::None || (kind == Kind::Length && length == 0);
}

bool HttpBodyFraming::TakeLine(const char* data, size_t length, size_t& used) {
    const void* end = std::memchr(data + used, '\n', length - used);
    const size_t stop = end ? static_cast<size_t>(static_cast<const char*>(end) - data) + 1 : length;
    const size_t from = m_Line.empty() ? 0 : m_Line.size() - 1;
    m_Line.append(data + used, stop - used);
    used = stop;
    if (StrFindLoneCr(m_Line, from) != std::string::npos || m_Line.size() > kMaxLine) {
        m_Failed = true;
        return false;
    }
    return end != nullptr;
}

void HttpBodyFraming::EndOfLine() {
    // Strictly (a request's body) a line ends in CR LF; an answer's may end
    // in LF alone. A CR standing alone failed the line when it came.
    if (m_Strict && (m_Line.size() < 2 || m_Line[m_Line.size() - 2] != '\r')) {
        m_Failed = true;
        return;
    }
    switch (m_Phase) {
    case Phase::Size: EndOfSizeLine(); break;
    case Phase::DataEnd:
        // The data of a chunk ends with its own line end and nothing else.
        m_Failed = m_Line != "\r\n" && (m_Strict || m_Line != "\n");
        m_Phase = Phase::Size;
        break;
    case Phase::Trailer: EndOfTrailerLine(); break;
    case Phase::Data: break;
    }
    m_Line.clear();
}

void HttpBodyFraming::EndOfSizeLine() {
    std::string line = m_Line;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!m_Strict) {
        if (size_t semicolon = line.find(';'); semicolon != std::string::npos) line.erase(semicolon);
        line = Trimmed(line);
    }
    // The size: hex digits, first on the line.
    uint64_t size = 0;
    size_t digits = 0;
    for (int digit = 0; digits < line.size() && HexDigit(line[digits], digit); ++digits)
        size = size * 16 + static_cast<uint64_t>(digit);
    // Strictly, an extension follows only after a ';', and nothing in it ends a line.
    std::string_view extension = std::string_view(line).substr(digits);
    const bool anyExtension = !extension.empty();
    while (!extension.empty() && (extension.front() == ' ' || extension.front() == '\t')) extension.remove_prefix(1);
    const bool fits = !anyExtension || (!extension.empty() && extension.front() == ';' &&
                                        std::none_of(extension.begin(), extension.end(), IsControl));
    if (digits == 0 || digits > 15 || !fits) {
        m_Failed = true;
        return;
    }
    m_Left = size;
    m_Phase = size ? Phase::Data : Phase::Trailer;
}

void HttpBodyFraming::EndOfTrailerLine() {
    // Trailer fields until the empty line.
    m_Done = m_Line == "\r\n" || (!m_Strict && m_Line == "\n");
    if (m_Done || !m_Strict) return;
    const std::string_view line = std::string_view(m_Line).substr(0, m_Line.size() - 2);
    const size_t colon = line.find(':');
    m_Failed = colon == std::string_view::npos || !CHttpHeader::IsFieldName(line.data(), line.data() + colon) ||
               std::any_of(line.begin(), line.end(), IsControl);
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
        const size_t lineFrom = used;
        if (TakeLine(data, length, used)) EndOfLine();
        // None of a broken line goes on that is not gone already.
        if (m_Failed) return lineFrom;
    }
    return used;
}
