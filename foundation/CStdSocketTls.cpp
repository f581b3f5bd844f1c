// The TLS seams of CStdSocket. This build binds no TLS library: TLS is never
// ready, no socket ever holds TLS state, and every connection that needs TLS
// is refused with 998.
#include "foundation/CStdSocket.h"

#include "foundation/SslBinding.h"

bool CStdSocket::HoldsTls() const {
    return sslState_ != nullptr && sslOn && g_SslAvailable.load(std::memory_order_acquire);
}

void CStdSocket::SetSSL(bool serverRole) {
    sslOn = g_SslAvailable.load(std::memory_order_acquire);
    serverRole_ = serverRole;
}

bool CStdSocket::SwitchToSSL(bool /*serverRole*/) {
    sslOn = true;
    if (!IsSslReady()) throw CSocketError(kSslNotReady, 0);
    throw CSocketError(kSslNoObject, 0);
}

void CStdSocket::AttachTls(bool /*serverRole*/, const char* /*operation*/) {
    if (!sslOn) return;
    if (!IsSslReady()) throw CSocketError(kSslNotReady, 0);
    throw CSocketError(kSslNoObject, 0);
}

int32_t CStdSocket::TlsRead(void* /*buffer*/, uint32_t /*size*/) { Throw("Read", kSslNotReady); }

int64_t CStdSocket::TlsWrite(const char* /*data*/, int64_t /*length*/) { Throw("Send", kSslNotReady); }

bool CStdSocket::TlsCloseNoticeArrived() { return false; }

void CStdSocket::TlsRelease(bool /*sendNotice*/) {
    sslState_ = nullptr;
    sslOn = false;
    sslReadPending_ = false;
}
