#pragma once
// Where an HTTP message ends. A proxy that keeps connections must know the
// end of each body it carries: by Content-Length, by chunked framing, at the
// connection's close, or at once for a message without a body. Bytes are fed
// as they come; the parser answers how many of them still belong to the body,
// so whatever follows (the next request on the connection) is never taken
// for body bytes, nor body bytes for a request.
#include <cstddef>
#include <cstdint>
#include <string>

class CHttpHeader;

class HttpBodyFraming {
public:
    enum class Kind { None, Length, Chunked, UntilClose };

    // Longest chunk-size or trailer line taken.
    static constexpr size_t kMaxLine = 4096;

    // A request's body by its fields; false when it can't be framed safely
    // (Transfer-Encoding with Content-Length, a coding other than chunked, a
    // negative or unreadable length).
    bool FrameRequest(const CHttpHeader& header);
    // A response's body by its status, the request's method and the head's
    // fields; false for conflicting or unreadable lengths.
    bool FrameResponse(const std::string& head, int32_t status, const std::string& method);

    void Start(Kind kind, uint64_t length = 0);

    // How many of the bytes belong to the body (the rest follows it).
    // `payload` receives the body's data without its chunk framing.
    size_t Consume(const char* data, size_t length, std::string* payload = nullptr);
    // The body has ended (a body until the close never ends here).
    bool Done() const { return m_Done; }
    // Chunk framing broken: the connection can't be continued.
    bool Failed() const { return m_Failed; }
    Kind GetKind() const { return m_Kind; }

    // The value of the head's first field of that name (without colon,
    // any case), trimmed; false when there is none.
    static bool FindField(const std::string& head, const char* name, std::string& value);
    // The status number of a response head; -1 when the line is no status line.
    static int32_t ReadStatus(const std::string& head);
    // The response asks to close the connection after it (HTTP/1.1 "close",
    // HTTP/1.0 without "keep-alive").
    static bool ResponseCloses(const std::string& head);

private:
    enum class Phase { Size, Data, DataEnd, Trailer };

    // Takes bytes up to a line end into m_Line; true once a line is whole.
    bool TakeLine(const char* data, size_t length, size_t& used);
    void EndOfSizeLine();

    Kind m_Kind = Kind::None;
    Phase m_Phase = Phase::Size;
    uint64_t m_Left = 0;
    std::string m_Line;
    bool m_Done = true;
    bool m_Failed = false;
};
