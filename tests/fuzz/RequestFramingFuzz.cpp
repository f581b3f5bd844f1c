// The proxy's framing of a request against a small reader of RFC 9112's
// message framing written apart from it. The bytes reach the proxy's code as
// they would from a client: the head to CHttpHeader in two pieces, what came
// behind it to HttpBodyFraming::FrameRequest, the rest to Consume in uneven
// pieces. Either the proxy refuses the request, or both readers end it at the
// same byte (or both wait for more), and the request the proxy sends on is
// framed the same way again: no byte of one request can start another.
#include "http/CHttpHeader.h"
#include "proxy/HttpBodyFraming.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- A reader of RFC 9112 framing, independent of the proxy's code ----

enum class Verdict { Invalid, Incomplete, Complete };

struct Reading {
    Verdict verdict = Verdict::Incomplete;
    size_t headEnd = 0; // after the empty line; 0 while the head is incomplete
    size_t end = 0;     // where the request ends, once it is complete
};

struct Field {
    std::string name; // lower case
    std::string_view value;
};

bool IsTchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view TrimOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The items of a comma list (RFC 9110 5.6.1), empty ones kept.
std::vector<std::string_view> ListItems(const std::vector<Field>& fields, std::string_view name) {
    std::vector<std::string_view> items;
    for (const Field& field : fields) {
        if (field.name != name) continue;
        std::string_view rest = field.value;
        for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
            items.push_back(TrimOws(rest.substr(0, comma)));
        items.push_back(TrimOws(rest));
    }
    return items;
}

// A head line ends at LF; a CR right before it is no part of it (RFC 9112 2.2).
std::optional<std::string_view> HeadLine(std::string_view text, size_t& pos) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// field-line = field-name ":" OWS field-value OWS, with no CR or NUL in the value.
bool ReadFieldLine(std::string_view line, std::vector<Field>& fields) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string name;
    for (char c : line.substr(0, colon)) {
        if (!IsTchar(c)) return false;
        name += Lower(c);
    }
    const std::string_view value = TrimOws(line.substr(colon + 1));
    if (value.find('\r') != std::string_view::npos || value.find('\0') != std::string_view::npos) return false;
    fields.push_back({name, value});
    return true;
}

// A chunk line ends in CR LF and holds no other CR.
std::optional<std::string_view> ChunkLine(std::string_view text, size_t& pos, bool& bad) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(pos, lf - pos);
    pos = lf + 1;
    bad = line.empty() || line.back() != '\r' || line.find('\r') != line.size() - 1;
    return line.substr(0, line.empty() ? 0 : line.size() - 1);
}

// chunked-body = *chunk last-chunk trailer-section CRLF, read line by line.
// An extension is read only as far as framing needs it: it starts with ';'
// and holds no control character but TAB.
Reading ReadChunks(std::string_view text, Reading reading) {
    size_t pos = reading.headEnd;
    bool bad = false;
    for (;;) {
        const auto line = ChunkLine(text, pos, bad);
        if (!line) return reading;
        if (bad) return {Verdict::Invalid};
        size_t digits = 0;
        uint64_t size = 0;
        bool huge = false;
        for (; digits < line->size(); ++digits) {
            const char c = Lower((*line)[digits]);
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) break;
            huge = huge || size > (UINT64_MAX >> 4);
            size = size * 16 + static_cast<uint64_t>(digit);
        }
        if (digits == 0) return {Verdict::Invalid};
        std::string_view extension = line->substr(digits);
        if (!extension.empty()) {
            extension = TrimOws(extension);
            if (extension.empty() || extension.front() != ';') return {Verdict::Invalid};
            for (char c : extension)
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return {Verdict::Invalid};
        }
        if (size == 0 && !huge) break;
        if (huge || text.size() - pos < size) return reading;
        pos += size;
        const auto end = ChunkLine(text, pos, bad);
        if (!end) return reading;
        if (bad || !end->empty()) return {Verdict::Invalid};
    }
    std::vector<Field> trailer;
    for (;;) {
        const auto line = ChunkLine(text, pos, bad);
        if (!line) return reading;
        if (bad) return {Verdict::Invalid};
        if (line->empty()) break;
        if (!ReadFieldLine(*line, trailer)) return {Verdict::Invalid};
    }
    reading.verdict = Verdict::Complete;
    reading.end = pos;
    return reading;
}

Reading ReadRequest(std::string_view text) {
    Reading reading;
    size_t pos = 0;
    std::optional<std::string_view> line;
    // Empty lines before the request line are passed over.
    do {
        line = HeadLine(text, pos);
        if (!line) return reading;
    } while (line->empty());
    const std::string_view requestLine = *line;
    if (requestLine.find('\r') != std::string_view::npos) return {Verdict::Invalid};
    std::vector<Field> fields;
    for (;;) {
        line = HeadLine(text, pos);
        if (!line) return reading;
        if (line->empty()) break;
        if (!ReadFieldLine(*line, fields)) return {Verdict::Invalid};
    }
    reading.headEnd = pos;

    // The version is the request line's last word.
    std::string_view version = requestLine;
    while (!version.empty() && version.back() == ' ') version.remove_suffix(1);
    version = version.substr(version.rfind(' ') + 1);

    const std::vector<std::string_view> codings = ListItems(fields, "transfer-encoding");
    const std::vector<std::string_view> lengths = ListItems(fields, "content-length");
    if (!codings.empty()) {
        // RFC 9112 6.1 and 6.3: chunked last; not beside Content-Length; HTTP/1.1 only.
        std::string_view last;
        for (std::string_view coding : codings)
            if (!coding.empty()) last = coding;
        if (!lengths.empty() || version != "HTTP/1.1" || !EqualsNoCase(last, "chunked")) return {Verdict::Invalid};
        return ReadChunks(text, reading);
    }
    uint64_t length = 0;
    if (!lengths.empty()) {
        // RFC 9110 8.6: the same decimal number, however often it is repeated.
        std::string_view first;
        for (std::string_view item : lengths) {
            if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos) return {Verdict::Invalid};
            item = item.substr(std::min(item.find_first_not_of('0'), item.size() - 1));
            if (!first.empty() && item != first) return {Verdict::Invalid};
            first = item;
        }
        if (first.size() > 18) return reading; // longer than any input
        for (char c : first) length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (text.size() - pos < length) return reading;
    reading.verdict = Verdict::Complete;
    reading.end = pos + length;
    return reading;
}

// ---- The proxy's side ----

enum class Outcome { Refused, WaitingForHead, WaitingForBody, Complete };

struct ProxyReading {
    Outcome outcome = Outcome::Refused;
    size_t headEnd = 0;
    size_t end = 0;
    // The request as the proxy sends it to the origin, so far.
    std::string forwarded;
    bool forwardable = false;
};

ProxyReading ProxyFrames(std::string_view input, size_t split) {
    ProxyReading reading;
    CHttpHeader header;
    size_t fed = split;
    if (!header.Parse(input.data(), split)) {
        fed = input.size();
        if (!header.Parse(input.data() + split, input.size() - split)) {
            reading.outcome = Outcome::WaitingForHead;
            return reading;
        }
    }
    std::string host;
    uint16_t port = 0;
    if (header.IsMalformed() || !header.GetHostAndPort(host, port) || host.empty()) return reading;
    HttpBodyFraming framing;
    std::string body, after;
    if (!framing.FrameRequest(header, body, after)) return reading;
    // The rest of the input arrives later, in the pieces a client's sends make.
    size_t piece = input.size() % 7 + 1;
    for (size_t offset = fed; offset < input.size() && !framing.Done(); offset += piece, piece = piece * 3 % 17 + 1) {
        const std::string_view part = input.substr(offset, piece);
        const size_t taken = framing.Consume(part.data(), part.size());
        if (framing.Failed()) return reading;
        body.append(part.substr(0, taken));
    }
    reading.headEnd = header.GetHeadLength();
    reading.outcome = framing.Done() ? Outcome::Complete : Outcome::WaitingForBody;
    reading.end = reading.headEnd + body.size();
    reading.forwardable = header.BuildOriginRequest(reading.forwarded);
    reading.forwarded += body;
    return reading;
}

void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "framing differs: %s\n", what);
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = data[0] * input.size() / 256;
    const ProxyReading proxy = ProxyFrames(input, split);
    if (proxy.outcome == Outcome::Refused || proxy.outcome == Outcome::WaitingForHead) return 0;

    const Reading client = ReadRequest(input);
    Check(client.verdict != Verdict::Invalid, "the proxy took a request that RFC 9112 refuses");
    Check(client.headEnd == proxy.headEnd, "the head ends elsewhere");
    if (proxy.outcome == Outcome::Complete)
        Check(client.verdict == Verdict::Complete && client.end == proxy.end, "the body ends elsewhere");
    else
        Check(client.verdict == Verdict::Incomplete, "the body ended for the other reader");

    if (!proxy.forwardable) return 0;
    const Reading origin = ReadRequest(proxy.forwarded);
    if (proxy.outcome == Outcome::Complete)
        Check(origin.verdict == Verdict::Complete && origin.end == proxy.forwarded.size(),
              "the request sent on ends elsewhere");
    else
        Check(origin.verdict == Verdict::Incomplete, "the request sent on is framed otherwise");
    return 0;
}
