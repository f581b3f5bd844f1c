// The TLS branches of CStdSocket over the run-time binding. A socket's TLS
// state is used only by the thread that steps its connection; the handshake
// runs inside the first reads and writes.
#include "foundation/CStdSocket.h"

#include "foundation/SslApi.h"
#include "foundation/SslBinding.h"
#include "platform/DebugOutput.h"
#include "platform/Clocks.h"
#include "platform/HostNames.h"
#include "platform/SocketErrors.h"

#include <cerrno>
#include <climits>

namespace {

// A TLS step that must wait for the socket polls it this often before it
// gives up.
constexpr int kTlsPolls = 5000;
constexpr int64_t kTlsPollMicros = 1;

bool WouldBlock(int err) { return err == 0 || platform::WouldBlock(err); }

// The detail of a failed TLS call: the library's code, or for a failed
// system call the errno folded in.
int32_t FailureDetail(int code, int savedErrno) {
    if (code != SSL_ERROR_SYSCALL) return code;
    return savedErrno != 0 ? savedErrno * 1000 + SSL_ERROR_SYSCALL : SSL_ERROR_SYSCALL;
}

// Each call is judged by the errors it queues alone. Clearing an empty queue
// walks all of its slots, so it is done only when something is queued.
void ClearTlsErrors(const SslApi& api) {
    if (api.ERR_peek_error() != 0) api.ERR_clear_error();
}

// The peer closed the connection without a close notice.
bool UnexpectedEof() {
    return ERR_GET_REASON(Ssl().ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

std::string VerificationFailure(SSL* state, const std::string& host) {
    const long result = Ssl().SSL_get_verify_result(state);
    if (result == X509_V_OK) return "";
    return std::string("certificate of ") + host + " refused: " + Ssl().X509_verify_cert_error_string(result);
}

} // namespace

bool CStdSocket::HoldsTls() const {
    return sslState_ != nullptr && sslOn && g_SslAvailable.load(std::memory_order_acquire);
}

void CStdSocket::SetSSL(bool serverRole) {
    sslOn = g_SslAvailable.load(std::memory_order_acquire);
    serverRole_ = serverRole;
}

ssl_st* CStdSocket::NewTlsState(bool serverRole, const char* operation) {
    SSL_CTX* context = SslClientContext();
    if (serverRole) {
        std::string address;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            Throw(operation, platform::LastWinsockError());
        if (local.sin_family == AF_INET) address = platform::FormatIPv4(local.sin_addr.s_addr);
        context = SslServerContextFor(address);
    }
    if (!serverRole && trustOnlyOwn_) context = SslOwnServerClientContextFor(tlsHost_);
    SSL* state = Ssl().SSL_new(context);
    if (!state) throw CSocketError(kSslNoObject, 0);
    if (!serverRole && !trustOnlyOwn_) {
        try {
            ExpectServerIdentity(state);
        } catch (...) {
            Ssl().SSL_free(state);
            throw;
        }
    }
    return state;
}

// The server must prove the name this side connected to: a dotted address is
// checked against the certificate's addresses, a name against its names (and
// is sent as the server name, so that name-based hosts pick the right
// certificate). A socket that never connected by name expects its peer's
// address.
void CStdSocket::ExpectServerIdentity(ssl_st* state) {
    const SslApi& api = Ssl();
    std::string host = tlsHost_;
    uint16_t port = 0;
    if (host.empty() && !ReadPeer(host, port)) host.clear();
    bool expected = false;
    if (!host.empty()) {
        if (platform::ParseIPv4(host)) {
            expected = api.X509_VERIFY_PARAM_set1_ip_asc(api.SSL_get0_param(state), host.c_str()) == 1;
        } else {
            expected = api.SSL_set1_host(state, host.c_str()) == 1;
            api.SSL_ctrl(state, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data());
        }
    }
    if (!expected) {
        throw CSocketError(kSslNoObject, 0).SetReason("no host name to check the server's certificate against: \"" +
                                                      host + "\"");
    }
}

void CStdSocket::AttachTls(bool serverRole, const char* operation) {
    // A socket asked again whether its connect completed keeps its state.
    if (!sslOn || sslState_) return;
    if (!IsSslReady()) throw CSocketError(kSslNotReady, 0);
    serverRole_ = serverRole;
    SSL* state = NewTlsState(serverRole, operation);
    Ssl().SSL_set_fd(state, handle_);
    if (serverRole)
        Ssl().SSL_set_accept_state(state);
    else
        Ssl().SSL_set_connect_state(state);
    sslState_ = state;
    tlsEstablished_ = false;
    tlsStartedAt_ = platform::SteadyNow();
    tlsFailed_ = false;
}

bool CStdSocket::SwitchToSSL(bool serverRole) {
    sslOn = true;
    if (!IsSslReady()) throw CSocketError(kSslNotReady, 0);
    // A second switch would orphan the state that carries the session.
    if (sslState_) return true;
    serverRole_ = serverRole;
    const SslApi& api = Ssl();
    SSL* state = NewTlsState(serverRole, "SwitchToSSL");
    if (api.SSL_set_fd(state, handle_) == 0) {
        const int32_t detail = api.SSL_get_error(state, 0);
        api.SSL_free(state);
        throw CSocketError(*this, "SwitchToSSL", kSslSetFdFailed, detail);
    }
    if (serverRole)
        api.SSL_set_accept_state(state);
    else
        api.SSL_set_connect_state(state);
    sslState_ = state;
    tlsEstablished_ = false;
    tlsStartedAt_ = platform::SteadyNow();
    tlsFailed_ = false;
    return true;
}

// Once finished, the first handshake is not asked after again: every step
// of a connection asks whether its bound has passed.
bool CStdSocket::IsTlsHandshakePending() const {
    if (tlsEstablished_ || !HoldsTls()) return false;
    tlsEstablished_ = Ssl().SSL_is_init_finished(sslState_) != 0;
    return !tlsEstablished_;
}

std::optional<std::chrono::steady_clock::time_point> CStdSocket::TlsHandshakeDeadline() const {
    // Only a client's handshake is bounded here; a server this side calls
    // is waited for under the caller's own time-outs.
    if (!serverRole_ || !IsTlsHandshakePending()) return std::nullopt;
    return tlsStartedAt_ + kTlsHandshakeBound;
}

bool CStdSocket::TlsCanCarryHeld() const {
    if (tlsFailed_) return false;
    const auto deadline = TlsHandshakeDeadline();
    return !deadline || platform::SteadyNow() < *deadline;
}

void CStdSocket::ThrowTlsFailure(const char* operation, int code, int savedErrno) {
    tlsFailed_ = true;
    std::string reason = code == SSL_ERROR_SSL ? VerificationFailure(sslState_, tlsHost_) : "";
    const std::string queued = SslErrorQueueText();
    if (!queued.empty()) reason += (reason.empty() ? "" : "; ") + queued;
    if (!reason.empty()) platform::OutputDebugString(reason + "\r\n");
    CSocketError error(*this, operation, kSslIoFailed, FailureDetail(code, savedErrno));
    if (!reason.empty()) error.SetReason("TLS: " + reason);
    throw error;
}

int32_t CStdSocket::TlsPeerClosed() {
    connected_ = false;
    shutDown_ = 1;
    if (TlsCloseNoticeArrived()) TlsRelease(true);
    return 0;
}

// The library is asked at once: when nothing has arrived its read of the
// socket says so, at the cost a look at the socket beforehand would have.
int32_t CStdSocket::TlsRead(void* buffer, uint32_t size, bool resetIsDrop) {
    const SslApi& api = Ssl();
    const int length = size > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    for (;;) {
        ClearTlsErrors(api);
        errno = 0;
        const int count = api.SSL_read(sslState_, buffer, length);
        if (count > 0) return count;
        const int code = api.SSL_get_error(sslState_, count);
        const int savedErrno = errno;
        // A peer gone without its close notice has closed like a plain one;
        // a refused handshake is a failure with a reason, not a quiet close.
        if (code == SSL_ERROR_SSL ? UnexpectedEof() : count == 0) return TlsPeerClosed();
        if (resetIsDrop && code == SSL_ERROR_SYSCALL && savedErrno == ECONNRESET) {
            connected_ = false;
            return kDropped;
        }
        if (TlsCloseNoticeArrived()) {
            if (WouldBlock(savedErrno)) return -1;
            Throw("Read", platform::WinsockErrorFromErrno(savedErrno));
        }
        switch (code) {
        case SSL_ERROR_WANT_READ:
            return -1;
        case SSL_ERROR_WANT_WRITE: {
            bool writable = false;
            for (int poll = 0; poll < kTlsPolls && !writable; ++poll) writable = WriteSelect(kTlsPollMicros);
            if (!writable) throw CSocketError(*this, "Read", kSslIoFailed, 203);
            continue;
        }
        case SSL_ERROR_ZERO_RETURN:
            return TlsPeerClosed();
        default:
            ThrowTlsFailure("Read", code, savedErrno);
        }
    }
}

// A write that has to wait for the network (a full send buffer, or the
// handshake waiting for the peer's answer) hands over nothing this time:
// Send's own patient wait and time-outs then apply, as for a plain socket.
// The library takes the same bytes again on the next call.
int64_t CStdSocket::TlsWrite(const char* data, int64_t length) {
    const SslApi& api = Ssl();
    const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    ClearTlsErrors(api);
    errno = 0;
    const int count = api.SSL_write(sslState_, data, chunk);
    tlsWriteWantsRead_ = false;
    if (count > 0) return count;
    const int code = api.SSL_get_error(sslState_, count);
    const int savedErrno = errno;
    switch (code) {
    case SSL_ERROR_WANT_WRITE:
        return 0;
    case SSL_ERROR_WANT_READ:
        tlsWriteWantsRead_ = true;
        return 0;
    case SSL_ERROR_ZERO_RETURN:
        return -1;
    default:
        ThrowTlsFailure("Send", code, savedErrno);
    }
}

bool CStdSocket::TlsCloseNoticeArrived() {
    return sslState_ && (Ssl().SSL_get_shutdown(sslState_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

void CStdSocket::TlsRelease(bool sendNotice) {
    const SslApi& api = Ssl();
    // The libraries are released only after every connection is gone; a
    // state that outlived them can only be dropped.
    if (sslState_ && api.SSL_free) {
        if (!sendNotice) api.SSL_set_shutdown(sslState_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        api.ERR_clear_error();
        api.SSL_shutdown(sslState_);
        api.ERR_clear_error();
        api.SSL_free(sslState_);
    }
    sslState_ = nullptr;
    sslOn = false;
}
