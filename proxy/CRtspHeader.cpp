#include "proxy/CRtspHeader.h"

CRtspHeader::~CRtspHeader() = default;

void CRtspHeader::Reset() {
    CHttpHeader::Reset();
    m_Pieces.clear();
    m_Surplus.clear();
    m_Remaining = 0;
    m_Refused = false;
}

bool CRtspHeader::Parse(const char* bytes, uint64_t length) {
    if (m_Refused) return false;
    if (m_Remaining != 0) {
        const uint64_t body = length < m_Remaining ? length : m_Remaining;
        m_Pieces.emplace_back(bytes, body);
        m_Remaining -= body;
        m_Surplus.append(bytes + body, length - body);
        return m_Remaining == 0;
    }
    if (IsComplete()) {
        // A complete message: whatever follows belongs to the next one.
        m_Surplus.append(bytes, length);
        return true;
    }
    if (!CHttpHeader::Parse(bytes, length)) return false;
    const int64_t announced = GetContentLength();
    if (announced < 0 || announced > kMaxBody) {
        m_Refused = true;
        return false;
    }
    // The head's body copy holds at most the announced length; the rest came early.
    m_Remaining = static_cast<uint64_t>(announced) - GetBodyLength();
    if (m_Remaining == 0) m_Surplus = GetBytesAfterBody();
    return m_Remaining == 0;
}
