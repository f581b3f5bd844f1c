#pragma once
// An RTSP request as it arrives: an HTTP-shaped head, then a body of
// Content-Length bytes. The message is complete only once its whole body has
// arrived. Body bytes that came with the head stay in the head's body copy;
// bytes of later calls are kept as pieces. Bytes beyond the body are the
// start of the next message and are kept apart; a body over kMaxBody (or a
// negative length) is refused, so nothing a client sends grows without bound.
#include "http/CHttpHeader.h"

#include <cstdint>
#include <list>
#include <string>

class CRtspHeader : public CHttpHeader {
public:
    // Largest body a message may announce.
    static constexpr int64_t kMaxBody = 1024 * 1024;

    CRtspHeader() = default;
    ~CRtspHeader() override;

    void Reset() override;
    // True once the head and the whole body are in; false while more is
    // needed, and for good once the message is refused (IsRefused).
    bool Parse(const char* bytes, uint64_t length) override;

    // Body bytes still expected after the head.
    uint64_t GetRemaining() const { return m_Remaining; }
    // The body bytes that came after the head, one piece per call.
    const std::list<std::string>& GetBodyPieces() const { return m_Pieces; }
    // Bytes received behind the complete message.
    const std::string& GetSurplus() const { return m_Surplus; }
    // The announced body is negative or larger than kMaxBody.
    bool IsRefused() const { return m_Refused; }

private:
    uint64_t m_Remaining = 0;
    std::list<std::string> m_Pieces;
    std::string m_Surplus;
    bool m_Refused = false;
};
