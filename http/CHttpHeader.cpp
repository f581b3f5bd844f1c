#include "http/CHttpHeader.h"

#include "foundation/StringHelpers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The version token's number times ten, truncated: "1.1" gives 11.
int32_t VersionTimesTen(const char* number) {
    int64_t whole = 0;
    while (*number >= '0' && *number <= '9' && whole < INT32_MAX / 10) whole = whole * 10 + (*number++ - '0');
    while (*number >= '0' && *number <= '9') ++number;
    int32_t tenth = 0;
    if (*number == '.' && number[1] >= '0' && number[1] <= '9') tenth = number[1] - '0';
    return static_cast<int32_t>(whole * 10 + tenth);
}

const char* const kEmpty = "";

// Field names compared as StrEqualsNoCase compares them, without first
// measuring both: most names differ at their first byte.
bool NamesEqual(const char* a, const char* b) {
    while (*a && StrLowerAscii(*a) == StrLowerAscii(*b)) ++a, ++b;
    return *a == '\0' && *b == '\0';
}

// Room taken at once for the lines, request-line tokens and field entries
// of a usual head (a browser's has a dozen fields): one allocation each
// instead of a vector growing through 1, 2, 4, 8... Larger heads still grow.
constexpr size_t kUsualLines = 16;
constexpr size_t kUsualTokens = 4;
constexpr size_t kUsualFieldEntries = 2 * kUsualLines;
// What Clear keeps at most of a head that was larger: its bytes, its
// lines, and each URL part or body copy.
constexpr size_t kKeptHeadBytes = 8192;
constexpr size_t kKeptLines = 4 * kUsualLines;
constexpr size_t kKeptPartBytes = 2048;

// The bytes of a token (RFC 9110 tchar), one flag per byte value.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// The names of the known fields, in the order of CHttpHeader::Known.
constexpr std::string_view kKnownNames[] = {"Host:", "Connection:", "Content-Length:", "Transfer-Encoding:",
                                            "If-Modified-Since:", "Authorization:", "Referer:", "User-Agent:"};
static_assert(std::size(kKnownNames) == static_cast<size_t>(CHttpHeader::Known::Count));

} // namespace

int64_t ReadDecimal(const char* text) {
    while (IsWhiteSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    // Below this no digit can overflow: the exact test is left to the long numbers.
    constexpr int64_t kSafe = (INT64_MAX - 9) / 10;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int digit = *text - '0';
        if (value > kSafe && value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

void CHttpHeader::Reset() {
    std::vector<char>().swap(m_Raw);
    ForgetRequest();
}

void CHttpHeader::Clear() {
    // A head far beyond the usual one gives its room back: what is kept for
    // the next request stays small.
    ClearKeepingRoom(m_Raw, kKeptHeadBytes);
    ClearKeepingRoom(m_Lines, kKeptLines);
    ClearKeepingRoom(m_Tokens, kKeptLines);
    ClearKeepingRoom(m_Fields, 2 * kKeptLines);
    for (std::string* text : {&m_Body, &m_Path, &m_PathInfo, &m_Query, &m_HostAndPort, &m_UserInfo, &m_Scheme})
        ClearKeepingRoom(*text, kKeptPartBytes);
    ForgetRequest();
    version = kVersionUnseen;
}

void CHttpHeader::ForgetRequest() {
    m_Raw.clear();
    m_Body.clear();
    m_OwnedCopies.clear();
    m_Lines.clear();
    m_Tokens.clear();
    m_Fields.clear();
    m_Known.fill(-1);
    m_PathInfo.clear();
    m_Path.clear();
    m_HostAndPort.clear();
    m_UserInfo.clear();
    m_Query.clear();
    m_Scheme.clear();
    m_ContentLength = 0;
    m_FromOwnServer = false;
    m_Complete = false;
    m_Malformed = false;
    m_HeadLength = 0;
    m_HeadEnd = HttpHeadEnd();
}

bool CHttpHeader::Parse(const char* bytes, uint64_t length) {
    if (m_Complete) return true;
    if (!m_Raw.empty()) m_Raw.pop_back();
    // Room for the bytes and the zero byte at once, else the zero byte
    // moves the whole head to a larger block; still growing by doubling, so
    // a head that trickles in byte by byte is not copied anew for each byte.
    const size_t needed = m_Raw.size() + length + 1;
    if (m_Raw.capacity() < needed) m_Raw.reserve(std::max(needed, 2 * m_Raw.capacity()));
    m_Raw.insert(m_Raw.end(), bytes, bytes + length);
    m_Raw.push_back('\0');

    // A zero byte or a bare CR before the head's end: no field may hold
    // one (RFC 9110 section 5.5), and readers that stop at it, pass it or end
    // a line there end the fields in different places. The head is refused
    // as it stands, at once, rather than waited on until its time runs out.
    const size_t headPart = m_HeadEnd.Feed(std::string_view(bytes, length));
    const bool zeroByte = std::memchr(bytes, '\0', headPart) != nullptr;
    if (!m_HeadEnd.Decided() && !zeroByte) return false;
    m_Malformed = zeroByte || m_HeadEnd.Broken();
    const size_t bodyStart = m_HeadEnd.Found() ? m_HeadEnd.After() : m_Raw.size() - 1;
    // The lines are cut up to the empty line that ends them.
    char* raw = m_Raw.data();
    if (m_HeadEnd.Found()) raw[m_HeadEnd.EmptyLine()] = '\0';
    m_Complete = true;
    m_HeadLength = bodyStart;
    m_Lines.reserve(kUsualLines);
    m_Tokens.reserve(kUsualTokens);
    m_Fields.reserve(kUsualFieldEntries);
    CutHeadLines(raw);
    if (m_Lines.empty()) return true;
    SplitRequestLine();
    for (size_t i = 1; i < m_Lines.size(); ++i) ReadField(m_Lines[i]);
    TakeBody(bodyStart);
    return true;
}

void CHttpHeader::CutHeadLines(char* head) {
    while (*head) {
        char* end = std::strchr(head, '\n');
        char* next = end ? end + 1 : head + std::strlen(head);
        if (end) *end = '\0';
        const size_t length = std::strlen(head);
        if (length && head[length - 1] == '\r') head[length - 1] = '\0';
        // A CR that ends no line ends one for some other reader.
        if (std::strchr(head, '\r')) m_Malformed = true;
        // The head ends at its first empty line: empty lines here come
        // before the request line and are passed over (RFC 9112 section 2.2).
        if (*head) m_Lines.push_back(head);
        head = next;
    }
}

void CHttpHeader::SplitRequestLine() {
    char* text = m_Lines.front();
    while (*text) {
        while (*text == ' ') ++text;
        if (!*text) break;
        m_Tokens.push_back(text);
        while (*text && *text != ' ') ++text;
        if (*text) *text++ = '\0';
    }
    if (m_Tokens.size() < 2) return;
    SplitUrl(m_Tokens[1]);
    const char* last = m_Tokens.back();
    // Compared in place: StrCompareNoCase would copy the token into a string first.
    if (StrStartsWithNoCase(last, "HTTP/")) version = VersionTimesTen(last + 5);
}

// The parts are assigned, not made anew: a cleared header's strings keep their room.
void CHttpHeader::SplitUrl(std::string_view url) {
    if (size_t query = url.find('?'); query != std::string_view::npos) {
        m_Query.assign(url.substr(query + 1));
        url = url.substr(0, query);
    }
    if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        m_Scheme.assign(url.substr(0, scheme));
        for (char& c : m_Scheme) c = static_cast<char>(c & ~0x20);
        url.remove_prefix(scheme + 3);
    }
    if (size_t slash = url.find('/'); slash != std::string_view::npos) {
        std::string_view path = url.substr(slash);
        url = url.substr(0, slash);
        // "/cgi-bin/x.cgi/extra" carries path info; "/dir.d/" does not.
        if (size_t dot = path.find('.'); dot != std::string_view::npos) {
            size_t info = path.find('/', dot);
            if (info != std::string_view::npos && info + 1 < path.size()) {
                m_PathInfo.assign(path.substr(info));
                path = path.substr(0, info);
            }
        }
        m_Path.assign(path);
    }
    if (size_t at = url.find('@'); at != std::string_view::npos) {
        m_UserInfo.assign(url.substr(0, at));
        url.remove_prefix(at + 1);
    }
    m_HostAndPort.assign(url);
}

void CHttpHeader::ReadField(char* line) {
    char* colon = std::strchr(line, ':');
    // A line that begins with a blank continues the one before it (obs-fold);
    // a blank before the colon leaves a name that some read and others don't.
    if (IsBlankOrTab(*line) || !colon || !IsFieldName(line, colon)) {
        m_Malformed = true;
        return;
    }
    char* value = colon + 1;
    while (IsBlankOrTab(*value)) ++value;
    char* end = value + std::strlen(value);
    while (end > value && IsBlankOrTab(end[-1])) --end;
    *end = '\0';
    // The name keeps its colon: cut in place behind it, or, where the value
    // follows the colon at once, a copy of its own.
    const char* name = line;
    if (value == colon + 1 && *value)
        name = Own(std::string(line, colon + 1).c_str());
    else
        colon[1] = '\0';
    const Known known = KnownFieldOf(name, static_cast<size_t>(colon + 1 - line));
    // A second Host names a second site: readers that take the first and
    // those that take the last would serve different ones (RFC 9112 section 3.2).
    if (known == Known::Host && HasHeader(Known::Host)) m_Malformed = true;
    NoteField(name, value, known);
    if (known == Known::UserAgent && std::strcmp(name, "User-Agent:") == 0) {
        if (char* mark = std::strstr(value, kOwnServerMark)) {
            *mark = '\0';
            m_FromOwnServer = true;
        }
    }
}

CHttpHeader::Known CHttpHeader::KnownFieldOf(const char* name, size_t length) {
    // The length rules out most names; the bytes are compared only where it matches.
    for (size_t known = 0; known < std::size(kKnownNames); ++known)
        if (kKnownNames[known].size() == length && StrEqualsNoCase(std::string_view(name, length), kKnownNames[known]))
            return static_cast<Known>(known);
    return Known::Count;
}

void CHttpHeader::NoteField(const char* name, const char* value, Known known) {
    NoteKnown(known, m_Fields.size());
    m_Fields.push_back(name);
    m_Fields.push_back(value);
}

void CHttpHeader::NoteKnown(Known known, size_t index) {
    if (known != Known::Count && m_Known[static_cast<size_t>(known)] < 0)
        m_Known[static_cast<size_t>(known)] = static_cast<int32_t>(index);
}

void CHttpHeader::IndexKnownFields() {
    m_Known.fill(-1);
    for (size_t i = 0; i + 1 < m_Fields.size(); i += 2) NoteKnown(KnownFieldOf(m_Fields[i], std::strlen(m_Fields[i])), i);
}

bool CHttpHeader::IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool CHttpHeader::IsFieldName(const char* begin, const char* end) {
    if (begin == end) return false;
    for (const char* c = begin; c != end; ++c)
        if (!kTokenChars[static_cast<unsigned char>(*c)]) return false;
    return true;
}

bool CHttpHeader::ReadContentLength(const std::string& list, uint64_t& length) {
    bool first = true;
    size_t start = 0;
    for (;;) {
        const size_t comma = std::min(list.find(',', start), list.size());
        size_t begin = start, end = comma;
        while (begin < end && IsBlankOrTab(list[begin])) ++begin;
        while (end > begin && IsBlankOrTab(list[end - 1])) --end;
        // 18 digits stay below 2^63: every length a signed count can hold.
        if (begin == end || end - begin > 18) return false;
        uint64_t value = 0;
        for (size_t i = begin; i < end; ++i) {
            if (list[i] < '0' || list[i] > '9') return false;
            value = value * 10 + static_cast<uint64_t>(list[i] - '0');
        }
        if (!first && value != length) return false;
        length = value;
        first = false;
        if (comma == list.size()) return true;
        start = comma + 1;
    }
}

void CHttpHeader::TakeBody(size_t bodyStart) {
    const int32_t field = m_Known[static_cast<size_t>(Known::ContentLength)];
    if (field < 0) return;
    uint64_t length = 0;
    if (ReadContentLength(GetHeaderList("Content-Length:"), length)) {
        m_ContentLength = static_cast<int64_t>(length);
    } else {
        // Where such a body ends is a guess: the head is malformed. Callers
        // that read it anyway get the first value as atoi reads it.
        m_Malformed = true;
        m_ContentLength = ReadDecimal(m_Fields[field + 1]);
    }
    const size_t rawLength = m_Raw.size() - 1;
    if (bodyStart >= rawLength) return;
    // A negative Content-Length never limits: compared as an unsigned number.
    uint64_t held = rawLength - bodyStart;
    if (held > static_cast<uint64_t>(m_ContentLength)) held = static_cast<uint64_t>(m_ContentLength);
    m_Body.assign(m_Raw.data() + bodyStart, held);
}

const char* CHttpHeader::GetMethod() const { return m_Tokens.empty() ? kEmpty : m_Tokens.front(); }

bool CHttpHeader::GetUrl(std::string& out) const {
    if (m_Tokens.size() < 2) return false;
    out = m_Tokens[1];
    for (size_t i = 2; i + 1 < m_Tokens.size(); ++i) out.append(" ").append(m_Tokens[i]);
    return true;
}

const char* CHttpHeader::GetVersionToken() const {
    if (m_Tokens.size() >= 2 && StrStartsWithNoCase(m_Tokens.back(), "HTTP")) return m_Tokens.back();
    return "-";
}

bool CHttpHeader::GetHostAndPort(std::string& host, uint16_t& port) const {
    if (m_HostAndPort.empty()) return false;
    host = m_HostAndPort;
    if (size_t colon = host.find(':'); colon != std::string::npos) {
        int64_t number = 0;
        for (size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9'; ++i)
            number = (number * 10 + (host[i] - '0')) & 0xFFFF;
        port = static_cast<uint16_t>(number);
        host.erase(colon);
    } else if (m_Scheme == "FTP") {
        port = 21;
    } else if (m_Scheme == "GOPHER") {
        port = 70;
    }
    return true;
}

bool CHttpHeader::SetPath(const std::string& path) {
    m_Path = path;
    return true;
}

void CHttpHeader::SetPathInfo(const std::string& pathInfo) { m_PathInfo = pathInfo; }

int CHttpHeader::FindField(const char* name) const {
    for (size_t i = 0; i + 1 < m_Fields.size(); i += 2)
        if (NamesEqual(m_Fields[i], name)) return static_cast<int>(i);
    return -1;
}

const char* CHttpHeader::GetHeader(const char* name) const {
    const int field = FindField(name);
    return field < 0 ? kEmpty : m_Fields[field + 1];
}

const char* CHttpHeader::GetHeader(Known field) const {
    const int32_t index = m_Known[static_cast<size_t>(field)];
    return index < 0 ? kEmpty : m_Fields[static_cast<size_t>(index) + 1];
}

std::string CHttpHeader::GetHeaderList(const char* name) const {
    std::string list;
    bool first = true;
    for (size_t i = 0; i + 1 < m_Fields.size(); i += 2) {
        if (!NamesEqual(m_Fields[i], name)) continue;
        // An empty value stays an (empty) item of the list.
        if (!first) list += ", ";
        list += m_Fields[i + 1];
        first = false;
    }
    return list;
}

const char* CHttpHeader::GetHeaderField(size_t& index) const {
    if (index >= m_Fields.size()) return nullptr;
    return m_Fields[index++];
}

const char* CHttpHeader::Own(const char* text) {
    m_OwnedCopies.emplace_back(text);
    return m_OwnedCopies.back().c_str();
}

bool CHttpHeader::SetHeader(const char* name, const char* value) {
    const int field = FindField(name);
    if (field >= 0 && !value) {
        m_Fields.erase(m_Fields.begin() + field, m_Fields.begin() + field + 2);
    } else if (field >= 0) {
        m_Fields[field + 1] = Own(value);
    } else if (value) {
        m_Fields.push_back(Own(name));
        m_Fields.push_back(Own(value));
    }
    IndexKnownFields();
    return true;
}

void CHttpHeader::RemoveHeaders(const char* name) {
    for (int field = FindField(name); field >= 0; field = FindField(name))
        m_Fields.erase(m_Fields.begin() + field, m_Fields.begin() + field + 2);
    IndexKnownFields();
}

std::string CHttpHeader::GetBytesAfterBody() const {
    if (!m_Complete) return {};
    const uint64_t used = m_HeadLength + m_Body.size();
    const uint64_t received = GetRawLength();
    if (m_ContentLength > 0 && m_Body.size() < static_cast<uint64_t>(m_ContentLength)) return {};
    return used < received ? std::string(m_Raw.data() + used, received - used) : std::string();
}

uint64_t CHttpHeader::CopyBody(char* buffer, uint64_t size) const {
    if (m_Body.size() > size) return 0;
    std::memcpy(buffer, m_Body.data(), m_Body.size());
    return m_Body.size();
}

void CHttpHeader::AppendFields(std::string& out) const {
    for (size_t i = 0; i + 1 < m_Fields.size(); i += 2)
        out.append(m_Fields[i]).append(" ").append(m_Fields[i + 1]).append("\r\n");
    out.append("\r\n");
}

bool CHttpHeader::BuildRequest(std::string& out) const {
    if (m_Tokens.empty()) return false;
    out = m_Tokens.front();
    for (size_t i = 1; i < m_Tokens.size(); ++i) out.append(" ").append(m_Tokens[i]);
    out.append("\r\n");
    AppendFields(out);
    return true;
}

bool CHttpHeader::BuildOriginRequest(std::string& out) const {
    if (m_Tokens.empty()) return false;
    out = std::string(m_Tokens.front()) + " ";
    if (m_Tokens.size() < 2) return false;
    // Drop the first two non-empty '/' pieces: the scheme and the host.
    const std::string url = m_Tokens[1];
    size_t pos = 0;
    for (int piece = 0; piece < 2; ++piece) {
        while (pos < url.size() && url[pos] == '/') ++pos;
        if (pos >= url.size()) return false;
        pos = url.find('/', pos);
        if (pos == std::string::npos) {
            if (piece == 0) return false;
            pos = url.size();
        }
    }
    out.append("/");
    if (pos < url.size()) out.append(url, pos + 1, std::string::npos);
    for (size_t i = 2; i < m_Tokens.size(); ++i) out.append(" ").append(m_Tokens[i]);
    out.append("\r\n");
    AppendFields(out);
    return true;
}
