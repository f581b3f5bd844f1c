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
#include <string_view>

class CHttpHeader;

class HttpBodyFraming {
public:
    enum class Kind { None, Length, Chunked, UntilClose };

    // Longest chunk-size or trailer line taken.
    static constexpr size_t kMaxLine = 4096;

    // A request's body by its fields, as RFC 9112 frames it; false when
    // readers could differ on where it ends: a malformed head (among others,
    // a Content-Length that is not one number: CHttpHeader judges and reads
    // it), Transfer-Encoding beside Content-Length, in a request that is not
    // HTTP/1.1, or with a last coding other than chunked. The head
    // then keeps only the field that frames the body (one Content-Length, or
    // one Transfer-Encoding list), so the origin ends it where the proxy does.
    // The bytes that came behind the head are split into the body's first
    // part and what follows the body (the client's next request); false too
    // when those break the chunk framing. Chunks of a request are read
    // strictly: every line ends in CR LF, a size is hex digits alone.
    bool FrameRequest(CHttpHeader& header, std::string& bodyStart, std::string& after);
    // A response's body by its status, the request's method and the head's
    // fields; false for conflicting or unreadable lengths.
    bool FrameResponse(const std::string& head, int32_t status, const std::string& method);

    void Start(Kind kind, uint64_t length = 0);

    // How many of the bytes belong to the body (the rest follows it); once
    // the framing fails, the bytes of the broken line are not counted.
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
    // HTTP/1.0 without "keep-alive"), or its framing can't be trusted.
    static bool ResponseCloses(const std::string& head);
    // A response of a version before HTTP/1.1 with Transfer-Encoding: a reader
    // of that version knows no chunks and takes the body to run to the
    // close, one of HTTP/1.1 ends it by the chunks, so where it ends is a
    // guess (RFC 9112 section 6.1). Its body is framed by the chunks, the
    // connection closed after it and the answer kept for no one.
    static bool FramingIsFaulty(const std::string& head);

private:
    enum class Phase { Size, Data, DataEnd, Trailer };

    // Takes bytes up to a line end into m_Line; true once a line is whole.
    // A CR with anything but an LF behind it fails the body at once, in
    // requests and answers alike: a reader that ends lines at a lone CR
    // would end the line there and take the bytes behind it for the body's
    // end and the next message ("0" CR LF CR CR LF, then a forged answer).
    bool TakeLine(const char* data, size_t length, size_t& used);
    // The whole line in m_Line: its end, and strictly what may stand in it.
    void EndOfLine();
    void EndOfSizeLine();
    void EndOfTrailerLine();

    Kind m_Kind = Kind::None;
    Phase m_Phase = Phase::Size;
    uint64_t m_Left = 0;
    std::string m_Line;
    bool m_Done = true;
    bool m_Failed = false;
    // Chunk lines as RFC 9112 writes them, nothing more (a request's body).
    bool m_Strict = false;
};
