#pragma once
// One HTTP request head as it arrives on a connection. Bytes are fed in as
// they are read; once the head is complete the request line, the URL parts and
// the fields are available. Tokens, lines and fields point into the one raw
// buffer, cut in place: parsing copies nothing per field, except the name of
// a field whose value follows its colon at once (the name keeps its colon, and
// there is no byte to cut it with). The URL parts and values set afterwards
// are copies of their own.
//
// The head is complete at its first empty line (HttpHeadEnd). Callers
// feed a header only while its head is incomplete and feed it again only after
// Reset (a further Parse of a complete head keeps the head and ignores the bytes).
//
// Field lines are read as RFC 9112 writes them: the name is a token that ends
// at the colon, the value is what follows without the blanks (space or TAB)
// around it. A head that breaks that syntax, or whose Content-Length can't be
// read as one number, is complete but malformed: different readers would end
// its fields or its body in different places, so it is refused as a whole.
#include "http/HttpHeadEnd.h"

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

class CHttpHeader {
public:
    // The mark that requests this program sends to itself carry in "User-Agent:".
    static constexpr const char* kOwnServerMark = "|Ixta-Server";

    CHttpHeader() { m_Known.fill(-1); }
    virtual ~CHttpHeader() = default;
    CHttpHeader(const CHttpHeader&) = delete;
    CHttpHeader& operator=(const CHttpHeader&) = delete;

    // Forgets the request; the version stays as it was.
    virtual void Reset();
    // Makes the header as a new one is (the version unseen again), keeping
    // the room its buffers took for a usual head: a kept connection's next
    // request is read without allocating anew. For the web server's own
    // header only: a derived header's state is reset by its Reset alone.
    void Clear();
    // Appends the bytes; true once the head is complete, false for "need more".
    virtual bool Parse(const char* bytes, uint64_t length);

    // Request line and URL.
    const char* GetMethod() const;
    // The URL token; a URL that held blanks comes back whole.
    bool GetUrl(std::string& out) const;
    // The last token when it begins with "HTTP", else "-".
    const char* GetVersionToken() const;
    // The request line's tokens: method, URL, version (and any blanks' pieces).
    size_t GetTokenCount() const { return m_Tokens.size(); }
    std::string& GetScheme() { return m_Scheme; }
    std::string& GetUserInfo() { return m_UserInfo; }
    std::string& GetPath() { return m_Path; }
    std::string& GetPathInfo() { return m_PathInfo; }
    std::string& GetQuery() { return m_Query; }
    std::string& GetHostAndPortText() { return m_HostAndPort; }
    // False when the URL named no host; the port is left alone unless the URL
    // names one or its scheme implies one (FTP 21, GOPHER 70).
    bool GetHostAndPort(std::string& host, uint16_t& port) const;
    bool SetPath(const std::string& path);
    void SetPathInfo(const std::string& pathInfo);

    // A field line, a Content-Length or a bare CR broke the syntax (see above):
    // the request is answered with 400 and not looked at further.
    bool IsMalformed() const { return m_Malformed; }
    // An HTTP/1.1 request names its host in a Host field, also beside an
    // absolute URL (RFC 9112 section 3.2); one without is answered with 400.
    bool LacksHost() const { return version >= 11 && !HasHeader(Known::Host); }

    // Fields: names keep their colon ("Host:") and compare without regard to ASCII case.
    const char* GetHeader(const char* name) const;
    // The fields every request is asked for: found once, while the head is
    // read, instead of by a search of the fields at each question.
    enum class Known : uint8_t { Host, Connection, ContentLength, TransferEncoding, IfModifiedSince, Authorization,
                                 Referer, UserAgent, Count };
    // The first such field's value, "" without one.
    const char* GetHeader(Known field) const;
    bool HasHeader(Known field) const { return m_Known[static_cast<size_t>(field)] >= 0; }
    // The request has a field of that name, also with an empty value.
    bool HasHeader(const char* name) const { return FindField(name) >= 0; }
    // The values of every field of that name joined by ", ": how a list sent
    // on several lines reads as one.
    std::string GetHeaderList(const char* name) const;
    size_t GetFirstFieldIndex() const { return 0; }
    // The list entry at the index (name, value, name, ...), or null at the end.
    const char* GetHeaderField(size_t& index) const;
    // Replaces the first such field's value, appends a new field, or with a
    // null value removes the field.
    bool SetHeader(const char* name, const char* value);
    // Removes every field of that name.
    void RemoveHeaders(const char* name);

    // A byte of a token as RFC 9110 writes it (tchar).
    static bool IsTokenChar(char c);
    // A field name as RFC 9110 allows it: one or more token characters.
    static bool IsFieldName(const char* begin, const char* end);
    // A Content-Length value (the fields' values as one list): every item the
    // same decimal number; false for anything else.
    static bool ReadContentLength(const std::string& list, uint64_t& length);

    // The one number every Content-Length field holds (0 without one); in a
    // malformed head, the first value as atoi reads it.
    int64_t GetContentLength() const { return m_ContentLength; }
    // Body bytes that arrived with the head, at most Content-Length of them.
    uint64_t GetBodyLength() const { return m_Body.size(); }
    const char* GetBody() const { return m_Body.c_str(); }
    // Copies all held body bytes when they fit; otherwise copies nothing and answers 0.
    uint64_t CopyBody(char* buffer, uint64_t size) const;
    bool IsFromOwnServer() const { return m_FromOwnServer; }

    // The head again: all tokens joined by single blanks, then the fields.
    bool BuildRequest(std::string& out) const;
    // The same with an absolute URL reduced to its path and query.
    bool BuildOriginRequest(std::string& out) const;

    // The HTTP version times ten; kVersionUnseen until a version token is seen.
    static constexpr int32_t kVersionUnseen = 9;
    int32_t version = kVersionUnseen;

    bool IsComplete() const { return m_Complete; }
    uint64_t GetRawLength() const { return m_Raw.empty() ? 0 : m_Raw.size() - 1; }
    // Bytes of the head with its terminator; 0 while incomplete.
    uint64_t GetHeadLength() const { return m_HeadLength; }
    // Bytes received after the head and the body bytes held: the start of a
    // pipelined next request (empty while the body is still incomplete).
    std::string GetBytesAfterBody() const;

private:
    void CutHeadLines(char* head);
    void SplitRequestLine();
    void SplitUrl(std::string_view url);
    void ReadField(char* line);
    void TakeBody(size_t bodyStart);
    void AppendFields(std::string& out) const;
    const char* Own(const char* text);
    int FindField(const char* name) const;
    // The known field a name of that length (its colon counted) is; Count for another.
    static Known KnownFieldOf(const char* name, size_t length);
    // Appends the field, noting where it is when it is the first of a known name.
    void NoteField(const char* name, const char* value, Known known);
    // Notes the field entry at the index when it is the first of the known name.
    void NoteKnown(Known known, size_t index);
    // Finds the known fields anew after the field list changed.
    void IndexKnownFields();
    void ForgetRequest();

    std::list<std::string> m_OwnedCopies;
    std::string m_PathInfo;
    std::string m_Path;
    std::string m_HostAndPort;
    std::string m_UserInfo;
    std::string m_Query;
    std::string m_Scheme;
    std::string m_Body;
    int64_t m_ContentLength = 0;
    // All bytes received so far and a terminating zero byte.
    std::vector<char> m_Raw;
    std::vector<char*> m_Lines;
    std::vector<char*> m_Tokens;
    std::vector<const char*> m_Fields;
    // The index in m_Fields of each known field's first entry, -1 without one.
    std::array<int32_t, static_cast<size_t>(Known::Count)> m_Known;
    uint64_t m_HeadLength = 0;
    HttpHeadEnd m_HeadEnd;
    bool m_FromOwnServer = false;
    bool m_Complete = false;
    bool m_Malformed = false;
};

// A decimal number as the C library's atoi reads it (leading white space, a
// sign, digits up to the first other byte; 0 when none), clamped to 64 bits.
int64_t ReadDecimal(const char* text);
