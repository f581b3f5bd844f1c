#include "foundation/CStdSocket.h"

#include "foundation/SslBinding.h"
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/HostNames.h"
#include "platform/SocketErrors.h"
#include "platform/SocketSupport.h"
#include "platform/WinsockConstants.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <utility>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::atomic<int64_t> CStdSocket::startCount_{0};

namespace {

constexpr int kBufferSize = 65536;
// A burst of clients larger than the accept queue would have its surplus
// connects dropped by Linux and retried a second later, so the queue is as
// long as the system allows.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int64_t kMinSendChunk = 1024;
// Sending gives up after this many rounds without progress ...
constexpr int64_t kMaxIdleRounds = 25000;
// ... or when the socket stayed unwritable for 20000 polls 1 ms apart in more
// than two rounds.
constexpr int64_t kWritableWaitMicros = 20000LL * 1000;
constexpr int64_t kUnwritableRoundsTolerated = 2;
constexpr int kResolveAttempts = 3;

[[noreturn]] void ThrowCode(int32_t code) { throw CSocketError(code, 0); }
[[noreturn]] void ThrowLastCode() { ThrowCode(platform::LastWinsockError()); }

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

bool ToText(const sockaddr_in& sa, std::string& address, uint16_t& port) {
    if (sa.sin_family != AF_INET) return false;
    address = platform::FormatIPv4(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
    return true;
}

size_t ClampSize(uint32_t size) { return std::min<size_t>(size, INT32_MAX); }

} // namespace

// ---- process ----------------------------------------------------------------

void CStdSocket::Startup() {
    platform::IgnoreBrokenPipeSignal();
    ++startCount_;
}

void CStdSocket::Cleanup() {
    if (startCount_.load() <= 0) return; // unmatched call: nothing to stop
    if (startCount_.fetch_sub(1) == 1) ReleaseSslLibraries();
}

// ---- creating and closing ---------------------------------------------------

CStdSocket::~CStdSocket() {
    CloseHandleQuietly();
    ReleaseHeld();
}

void CStdSocket::Throw(const char* operation, int32_t code) const { throw CSocketError(*this, operation, code, 0); }

void CStdSocket::OpenHandle(int kind, int protocol) {
    // Making the object again must not leak the descriptor it held.
    CloseHandleQuietly();
    ResetConnectionState();
    handle_ = socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (handle_ < 0) ThrowLastCode();
    open_ = true;
}

void CStdSocket::CloseHandleQuietly() noexcept {
    if (HandOverHeld()) return;
    ReleaseHeld();
    if (sslState_) TlsRelease(false);
    if (!open_) return;
    DiscardPendingInput();
    if (connected_ && !shutDown_) shutdown(handle_, SHUT_RDWR);
    StepActivity::TellClosing(handle_);
    close(handle_);
    handle_ = -1;
    open_ = false;
    connected_ = false;
    pipe_.reset();
}

void CStdSocket::ResetConnectionState() {
    broadcast_ = false;
    shutDown_ = 0;
    connected_ = false;
    sender_ = sockaddr_in{};
    notesDestinations_ = false;
    hasDestination_ = false;
    lastSocketError_ = 0;
    tlsHost_.clear();
    keepAlive_ = false;
    tlsPeerName_.clear();
    tlsFailed_ = false;
    connectedInRun_ = 0;
    emptiedInRun_ = 0;
    endAbsentInRun_ = 0;
    halfCloseAllowed_ = false;
    peerEnded_ = false;
    sendingShut_ = false;
    shutdownSendingWhenFlushed_ = false;
    spliceRefused_ = false;
}

void CStdSocket::SetBufferSizes() {
    RaiseBuffer(SO_RCVBUF);
    RaiseBuffer(SO_SNDBUF);
}

// A buffer is set to kBufferSize only where the system would keep a smaller
// one. Linux grows a stream's buffers with the connection's needs, up to a
// ceiling of megabytes, but only as long as nobody sets their size: a fixed
// 64 KB would send a large answer in many pieces with a wait between them.
// A datagram socket's buffer never grows; its default is compared as it
// stands. Setting kBufferSize gives twice that, as Linux counts its
// bookkeeping in.
void CStdSocket::RaiseBuffer(int option) {
    const int64_t set = 2 * int64_t{kBufferSize};
    if (type_ == kStream && platform::StreamBufferCeiling(option == SO_SNDBUF) >= set) return;
    int size = 0;
    socklen_t length = sizeof size;
    if (type_ != kStream && getsockopt(handle_, SOL_SOCKET, option, &size, &length) == 0 && size >= set) return;
    size = kBufferSize;
    if (setsockopt(handle_, SOL_SOCKET, option, &size, sizeof size) != 0) ThrowLastCode();
}

// A kept connection's answer is a head and a body in two sends: waiting
// for the head's acknowledgement before the body would cost the peer's
// delayed acknowledgement on every request.
void CStdSocket::SendWithoutDelay() {
    int on = 1;
    setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void CStdSocket::ReadBackSendChunk(const char* operation) {
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(handle_, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) {
        if (!operation) ThrowLastCode();
        Throw(operation, platform::LastWinsockError());
    }
    sendChunk_ = size;
}

void CStdSocket::OpenSized(int32_t type) {
    OpenHandle(type == kStream ? SOCK_STREAM : SOCK_DGRAM, 0);
    type_ = type;
    SetBufferSizes();
    ReadBackSendChunk(nullptr);
}

void CStdSocket::Create(uint32_t address, uint16_t port, int32_t type) {
    OpenSized(type);
    // Stream sockets always get address reuse: on Linux it only lets a
    // listener bind again over connections left in TIME_WAIT (an in-process
    // restart), never over another listener. A datagram socket gets it only
    // when asked: with it, a second process could bind the same port and
    // take the datagrams meant for this one.
    if (type == kStream || reuseAddress) {
        int on = 1;
        if (setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ThrowLastCode();
    }
    port_ = port;
    // Windows refuses the all-ones address (what inet_addr makes of a text
    // that is no address); Linux would bind it and the service would silently
    // never see a client.
    if (address == INADDR_NONE) ThrowCode(win::WSAEADDRNOTAVAIL);
    const sockaddr_in local = MakeAddress(address, port);
    if (bind(handle_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The system's own code stays the error's last error: a refused
        // datagram bind is reported as 10048 (on Windows it means another
        // program's exclusive use), but here it means a port below 1024
        // without the right to it, and the start report must say so.
        const int32_t code = platform::LastWinsockError();
        const bool refusedDatagram = type != kStream && code == win::WSAEACCES && !reuseAddress;
        throw CSocketError(refusedDatagram ? win::WSAEADDRINUSE : code, 0).SetLastSocketError(code);
    }
}

void CStdSocket::Create(const std::string& address, uint16_t port, int32_t type) {
    // Like inet_addr: a text that is no address becomes the all-ones address,
    // which the bind refuses.
    Create(platform::ParseIPv4(address).value_or(INADDR_NONE), port, type);
}

void CStdSocket::CreateOutgoing(uint32_t address) {
    OpenSized(kStream);
    port_ = 0;
    if (address == INADDR_NONE) ThrowCode(win::WSAEADDRNOTAVAIL);
    if (address == INADDR_ANY) return;
    // The source address is fixed now, the port only at the connect.
    int on = 1;
    if (setsockopt(handle_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) ThrowLastCode();
    const sockaddr_in local = MakeAddress(address, 0);
    if (bind(handle_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) ThrowLastCode();
}

void CStdSocket::CreateOutgoing(const std::string& address) {
    CreateOutgoing(platform::ParseIPv4(address).value_or(INADDR_NONE));
}

void CStdSocket::Listen() {
    if (listen(handle_, kListenBacklog) != 0) ThrowLastCode();
}

void CStdSocket::CreateRaw() {
    OpenHandle(SOCK_RAW, IPPROTO_RAW);
    type_ = -1;
}

void CStdSocket::SetBroadcast(bool on) {
    int value = on ? 1 : 0;
    if (setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) ThrowLastCode();
    broadcast_ = on;
}

void CStdSocket::EnableBroadcast() { SetBroadcast(true); }

void CStdSocket::KeepUrgentDataInline() {
    if (!open_) return;
    int on = 1;
    if (setsockopt(handle_, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) ThrowLastCode();
}
void CStdSocket::DisableBroadcast() { SetBroadcast(false); }

namespace {

// The probes' timing in seconds. IXTA_KEEPALIVE="IDLE,INTERVAL,PROBES"
// shortens it for the tests of vanished peers; read once.
struct KeepAliveTiming {
    int idle = 60;
    int interval = 10;
    int probes = 6;
};

KeepAliveTiming ReadKeepAliveTiming() {
    KeepAliveTiming given;
    const char* text = std::getenv("IXTA_KEEPALIVE");
    if (text && std::sscanf(text, "%d,%d,%d", &given.idle, &given.interval, &given.probes) == 3 && given.idle > 0 &&
        given.interval > 0 && given.probes > 0)
        return given;
    return {};
}

const KeepAliveTiming& KeepAliveTimes() {
    static const KeepAliveTiming timing = ReadKeepAliveTiming();
    return timing;
}

} // namespace

void CStdSocket::EnableKeepAlive() {
    if (!open_ || keepAlive_ || type_ != kStream) return;
    const KeepAliveTiming& timing = KeepAliveTimes();
    int on = 1;
    // Probes are sent only while nothing sent waits for its acknowledgement;
    // the user time-out bounds that wait alike.
    const unsigned int unacknowledged = static_cast<unsigned int>(timing.idle + timing.interval * timing.probes) * 1000u;
    if (setsockopt(handle_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(handle_, IPPROTO_TCP, TCP_KEEPIDLE, &timing.idle, sizeof timing.idle) != 0 ||
        setsockopt(handle_, IPPROTO_TCP, TCP_KEEPINTVL, &timing.interval, sizeof timing.interval) != 0 ||
        setsockopt(handle_, IPPROTO_TCP, TCP_KEEPCNT, &timing.probes, sizeof timing.probes) != 0 ||
        setsockopt(handle_, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged) != 0)
        ThrowLastCode();
    keepAlive_ = true;
}

void CStdSocket::ResetOnClose() {
    if (!open_ || type_ != kStream) return;
    const linger abortive{1, 0};
    setsockopt(handle_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Bytes the peer sent that nobody will read: closing with them still queued
// makes Linux reset the connection, which can destroy the answer in flight.
void CStdSocket::DiscardPendingInput() noexcept {
    if (!open_ || type_ != kStream) return;
    char sink[16384];
    for (size_t discarded = 0; discarded < kMaxDiscardedInput;) {
        ssize_t n = recv(handle_, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        discarded += static_cast<size_t>(n);
    }
}

int32_t CStdSocket::ShutdownBoth() {
    DiscardPendingInput();
    // Held output still goes out; the sending side closes after it.
    if (HoldsOutput()) {
        shutdownWhenFlushed_ = true;
        return 0;
    }
    if (shutdown(handle_, SHUT_RDWR) == 0) return 0;
    // Linux answers ENOTCONN once the peer has reset or the connection is
    // fully closed: nothing is left to shut down.
    if (errno == ENOTCONN) return 0;
    return platform::LastWinsockError();
}

void CStdSocket::MarkPeerClosed(const char* operation) {
    peerEnded_ = true;
    // Only the peer's sending has ended; this side's goes on until it ends it.
    if (halfCloseAllowed_ && !HoldsTls()) return;
    connected_ = false;
    if (shutDown_) return;
    shutDown_ = 1;
    if (int32_t code = ShutdownBoth()) Throw(operation, code);
}

void CStdSocket::ShutdownSending() {
    if (!open_ || !connected_ || sendingShut_ || HoldsTls()) return;
    sendingShut_ = true;
    if (HoldsOutput()) {
        shutdownSendingWhenFlushed_ = true;
        return;
    }
    shutdown(handle_, SHUT_WR);
}

bool CStdSocket::GracefullShutDown() {
    ThrowDeferred();
    if (!connected_) return true;
    if (HoldsOutput() && !FlushOutput()) return false;
    if (!shutDown_) {
        lastSocketError_ = kShutdownStarted;
        if (sslState_) TlsRelease(true);
        shutDown_ = 1;
        if (int32_t code = ShutdownBoth()) Throw("GracefullShutDown-1", code);
    }
    connected_ = false;
    return true;
}

void CStdSocket::Close() {
    if (open_) ReportMoved();
    if (HandOverHeld()) return;
    if (open_ && connected_) {
        connected_ = false;
        if (sslState_) TlsRelease(true);
        if (!shutDown_) {
            shutDown_ = 1;
            int32_t code = ShutdownBoth();
            if (code != 0 && code != win::WSAECONNRESET) Throw("Close", code);
        }
    }
    if (sslState_) TlsRelease(false);
    pipe_.reset();
    if (!open_) return;
    open_ = false;
    DiscardPendingInput();
    const int handle = handle_;
    handle_ = -1;
    StepActivity::TellClosing(handle);
    // The descriptor is released even when close reports a failure.
    if (close(handle) != 0 && errno != EINTR) Throw("Close", platform::LastWinsockError());
}

void CStdSocket::ReleaseAddress() noexcept {
    if (!open_) return;
    const int kind = type_ == kStream ? SOCK_STREAM : SOCK_DGRAM;
    const int fresh = socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fresh < 0) return;
    // One atomic step: the descriptor number never refers to anything else.
    dup2(fresh, handle_);
    close(fresh);
}

// ---- host texts and look-ups ------------------------------------------------

bool CStdSocket::ResolveHost(const std::string& name, uint32_t& address, int32_t* error) {
    int32_t code = 0;
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
        code = platform::LookUpIPv4(name, address);
        if (code != win::WSATRY_AGAIN) break;
    }
    if (error) *error = code;
    return code == 0;
}

uint32_t CStdSocket::HostTextToAddress(const char* host, const char* operation, bool plainLengthError) const {
    if (!host || strnlen(host, kMaxHostText + 1) > kMaxHostText) {
        if (plainLengthError) ThrowCode(win::WSAHOST_NOT_FOUND);
        throw CSocketError(host ? host : "", operation, win::WSAHOST_NOT_FOUND, 0);
    }
    const std::string text(host);
    // The all-ones address is usable only for broadcasting; a name is always
    // looked up, so it never turns into a broadcast.
    if (auto address = platform::ParseIPv4(text)) {
        if (*address == INADDR_NONE && !broadcast_)
            throw CSocketError(text, operation, win::WSAEADDRNOTAVAIL, 0);
        return *address;
    }
    uint32_t address = 0;
    int32_t code = 0;
    if (!ResolveHost(StrToLower(text), address, &code)) throw CSocketError(text, operation, code, 0);
    if (address == INADDR_NONE && !broadcast_) throw CSocketError(text, operation, win::WSAEADDRNOTAVAIL, 0);
    return address;
}

bool CStdSocket::GetLocalHostAddress(char* name, size_t size, std::string& address) {
    if (!name || size == 0) ThrowCode(win::WSAEFAULT);
    if (gethostname(name, size) != 0) {
        const int err = errno;
        name[size - 1] = '\0';
        ThrowCode(err == ENAMETOOLONG ? win::WSAEFAULT : platform::WinsockErrorFromErrno(err));
    }
    name[size - 1] = '\0';
    uint32_t found = 0;
    if (!ResolveHost(name, found)) return false;
    address = platform::FormatIPv4(found);
    return true;
}

void CStdSocket::GetHostByAddr(const std::string& address, std::string& name) {
    auto parsed = platform::ParseIPv4(address);
    int32_t code = parsed ? platform::LookUpHostName(*parsed, name) : win::WSAEINVAL;
    if (code != 0) Throw("GetHostByAddr", code);
}

// ---- connections ------------------------------------------------------------

int CStdSocket::Connect(const char* host, uint16_t port) {
    const uint32_t address = HostTextToAddress(host, "Connect", false);
    return Connect(address, port, tlsPeerName_.empty() ? std::string(host) : tlsPeerName_);
}

int CStdSocket::Connect(uint32_t address, uint16_t port, const std::string& serverName) {
    const sockaddr_in peer = MakeAddress(address, port);
    tlsHost_ = serverName;
    if (connect(handle_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
        connected_ = true;
        AttachTls(serverRole_, "Connect");
        return 1;
    }
    const int err = errno;
    if (err == EINPROGRESS || err == EINTR) return 0;
    Throw("Connect", platform::WinsockErrorFromErrno(err));
}

int32_t CStdSocket::PendingError(int32_t& error) const {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return platform::LastWinsockError();
    error = platform::WinsockErrorFromErrno(value);
    return 0;
}

int CStdSocket::IsConnected() {
    ThrowDeferred();
    short revents = 0;
    if (platform::PollOne(handle_, POLLOUT, 0, revents) < 0) Throw("IsConnected", platform::LastWinsockError());
    if (revents & POLLNVAL) Throw("IsConnected", win::WSAENOTSOCK);
    if (revents & (POLLERR | POLLHUP)) {
        int32_t error = 0;
        if (int32_t failure = PendingError(error)) Throw("IsConnected", failure);
        lastSocketError_ = error != 0 ? error : win::WSAENOTCONN;
        ReportMoved();
        return -1;
    }
    if (!(revents & POLLOUT)) {
        ReportWait(POLLOUT);
        return 0;
    }
    ReportMoved();
    connected_ = true;
    AttachTls(serverRole_, "IsConnected");
    return 1;
}

int CStdSocket::Accept(CStdSocket& client) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int handle = accept4(handle_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (handle < 0) Throw("Accept", platform::LastWinsockError());
    client.CloseHandleQuietly();
    client.ResetConnectionState();
    client.handle_ = handle;
    client.open_ = true;
    client.connected_ = true;
    client.type_ = kStream;
    client.sslOn = sslOn;
    client.port_ = port_;
    client.SetBufferSizes();
    client.SendWithoutDelay();
    client.ReadBackSendChunk("Accept");
    try {
        client.AttachTls(true, "Accept");
    } catch (const CSocketError&) {
        // A client that can't be served (TLS not loaded yet) learns it at
        // once from the close instead of waiting for its own time-out.
        client.CloseHandleQuietly();
        throw;
    }
    ReportMoved();
    return 0;
}

bool CStdSocket::ReadPeer(std::string& address, uint16_t& port) const {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getpeername(handle_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return false;
    return ToText(sa, address, port);
}

bool CStdSocket::GetPeerAddress(std::string& address, uint16_t& port) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getpeername(handle_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) ThrowLastCode();
    return ToText(sa, address, port);
}

bool CStdSocket::GetLocalAddress(std::string& address, uint16_t& port) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) ThrowLastCode();
    return ToText(sa, address, port);
}

bool CStdSocket::GetFromAddress(std::string& address, uint16_t& port) const { return ToText(sender_, address, port); }

// ---- streams ----------------------------------------------------------------

int32_t CStdSocket::Read(void* buffer, uint32_t size) {
    ThrowDeferred();
    if (!buffer) return 0;
    // Nothing fits: a zero-byte receive would look like the peer's close.
    if (size == 0) return -1;
    if (HoldsTls()) return TlsReadInStep(buffer, size, false);
    StepActivity* step = StepActivity::Current();
    if (step && emptiedInRun_ != 0 && std::exchange(emptiedInRun_, 0) == step->RunSerial()) {
        ReportWait(POLLIN);
        return -1;
    }
    const ssize_t count = recv(handle_, buffer, ClampSize(size), 0);
    if (count > 0) {
        ReportMoved();
        if (step) {
            // Bytes came a moment ago: the connection counts as open for the
            // rest of the run, as after a wake for reading.
            connectedInRun_ = step->RunSerial();
            if (static_cast<size_t>(count) < ClampSize(size)) emptiedInRun_ = step->RunSerial();
        }
        return static_cast<int32_t>(count);
    }
    if (count < 0) {
        const int err = errno;
        if (platform::WouldBlock(err)) {
            ReportWait(POLLIN);
            return -1;
        }
        Throw("Read", platform::WinsockErrorFromErrno(err));
    }
    ReportMoved();
    MarkPeerClosed("Read");
    return 0;
}

int64_t CStdSocket::SendChunk(const char* data, int64_t length, const sockaddr_in* to, const std::string* host) {
    const int flags = MSG_NOSIGNAL | (std::exchange(bodyFollows_, false) ? MSG_MORE : 0);
    const ssize_t count = to ? sendto(handle_, data, static_cast<size_t>(length), flags,
                                      reinterpret_cast<const sockaddr*>(to), sizeof *to)
                             : send(handle_, data, static_cast<size_t>(length), flags);
    if (count >= 0) return count;
    const int err = errno;
    if (platform::WouldBlock(err)) return 0;
    const int32_t code = platform::WinsockErrorFromErrno(err);
    if (host) throw CSocketError(*host, "SendTo", code, 0);
    Throw("Send", code);
}

void CStdSocket::WaitUntilWritable(int64_t& idle, const std::string* host) {
    auto timeout = [host]() -> CSocketError {
        return host ? CSocketError(*host, "SendTo", win::WSAETIMEDOUT, 0) : CSocketError(win::WSAETIMEDOUT, 0);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (idle > kMaxIdleRounds) throw timeout();
    ++idle;
    if (!WriteSelect(kWritableWaitMicros) && idle > kUnwritableRoundsTolerated) throw timeout();
}

int64_t CStdSocket::Send(const void* data, int64_t length, bool once) {
    ThrowDeferred();
    if (!data || length <= 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    if (StepActivity* step = StepActivity::Current(); step && !once) return SendInStep(*step, bytes, length);
    return SendWaiting(bytes, length, once);
}

// TLS goes in pieces of the send buffer's size, so that a write the library
// has to repeat is repeated with the same length; a plain stream takes what
// fits in one call.
int64_t CStdSocket::ChunkFor(int64_t remaining) const {
    if (!HoldsTls()) return std::min<int64_t>(remaining, INT32_MAX);
    return std::min(std::max<int64_t>(sendChunk_, kMinSendChunk), remaining);
}

// Reported to the step in progress, so that a step sending with `once`
// also counts as getting on, or parks until the socket takes more.
int64_t CStdSocket::SendAttempt(const char* data, int64_t length) {
    const int64_t count = HoldsTls() ? TlsWrite(data, length) : SendChunk(data, length, nullptr, nullptr);
    if (count > 0)
        ReportMoved();
    else if (count == 0)
        ReportWait(EventsForOutput());
    return count;
}

// Outside a worker step: held output goes first, then the buffer, waiting
// for the network as long as the send time-outs allow.
int64_t CStdSocket::SendWaiting(const char* bytes, int64_t length, bool once) {
    int64_t idle = 0;
    while (HoldsOutput() && !FlushOutput()) {
        if (once) return 0;
        WaitUntilWritable(idle, nullptr);
    }
    int64_t sent = 0;
    idle = 0;
    while (sent < length) {
        if (!HoldsTls() && IsConnectionDropped()) return -1;
        const int64_t count = SendAttempt(bytes + sent, ChunkFor(length - sent));
        if (count < 0) return -1;
        sent += count;
        if (count > 0) idle = 0;
        if (once) return sent;
        if (count == 0 && sent < length) WaitUntilWritable(idle, nullptr);
    }
    return sent;
}

// Inside a worker step: what the network takes now goes out, the rest is
// held in order behind any output held before. Every byte counts as handed
// over, as a waiting Send would have it.
int64_t CStdSocket::SendInStep(StepActivity& step, const char* bytes, int64_t length) {
    int64_t sent = 0;
    if (!HoldsOutput()) {
        if (!HoldsTls() && IsConnectionDropped()) return -1;
        while (sent < length) {
            const int64_t count = SendAttempt(bytes + sent, ChunkFor(length - sent));
            if (count < 0) return -1;
            if (count == 0) break;
            sent += count;
        }
    }
    if (sent < length) Hold(step, bytes + sent, length - sent);
    step.Moved();
    return length;
}

void CStdSocket::Hold(StepActivity& step, const char* bytes, int64_t length) {
    if (HeldBytes() + static_cast<uint64_t>(length) > kMaxHeldOutput) Throw("Send", win::WSAENOBUFS);
    if (!HoldsOutput()) lastOutputMove_ = platform::SteadyNow();
    held_.emplace_back(bytes, static_cast<size_t>(length));
    heldBytes_ += static_cast<size_t>(length);
    HeldBy(step);
}

void CStdSocket::HeldBy(StepActivity& step) {
    if (holder_ != &step) {
        if (holder_) holder_->ReleaseOutput(*this);
        holder_ = &step;
        step.HoldOutput(*this);
    }
    step.Await(handle_, EventsForOutput(), true);
}

uint32_t CStdSocket::EventsForOutput() const { return tlsWriteWantsRead_ ? POLLIN : POLLOUT; }

bool CStdSocket::FlushOutput() {
    try {
        if (!DrainPipe()) {
            if (platform::SteadyNow() >= OutputDeadline()) throw CSocketError(win::WSAETIMEDOUT, 0);
            if (holder_) holder_->Await(handle_, POLLOUT, true);
            return false;
        }
        while (heldBytes_ > 0) {
            const std::string& front = held_.front();
            const int64_t left = static_cast<int64_t>(front.size() - heldOffset_);
            const int64_t count = SendAttempt(front.data() + heldOffset_, ChunkFor(left));
            if (count < 0) break; // the peer has closed: nobody takes the rest
            const auto now = platform::SteadyNow();
            if (count == 0) {
                if (now >= OutputDeadline()) throw CSocketError(win::WSAETIMEDOUT, 0);
                if (holder_) holder_->Await(handle_, EventsForOutput(), true);
                return false;
            }
            lastOutputMove_ = now;
            heldOffset_ += static_cast<size_t>(count);
            heldBytes_ -= static_cast<size_t>(count);
            if (heldOffset_ == front.size()) {
                held_.pop_front();
                heldOffset_ = 0;
            }
        }
    } catch (...) {
        ReleaseHeld();
        throw;
    }
    ReleaseHeld();
    if (shutdownWhenFlushed_ && open_) {
        shutdownWhenFlushed_ = false;
        shutdown(handle_, SHUT_RDWR);
    } else if (shutdownSendingWhenFlushed_ && open_) {
        shutdownSendingWhenFlushed_ = false;
        shutdown(handle_, SHUT_WR);
    }
    return true;
}

bool CStdSocket::FlushOutputBetweenSteps() {
    try {
        return FlushOutput();
    } catch (...) {
        deferredFailure_ = std::current_exception();
        return true;
    }
}

void CStdSocket::ThrowDeferred() {
    if (!deferredFailure_) return;
    std::exception_ptr failure = nullptr;
    std::swap(failure, deferredFailure_);
    std::rethrow_exception(failure);
}

void CStdSocket::ReleaseHeld() noexcept {
    held_.clear();
    heldOffset_ = 0;
    heldBytes_ = 0;
    DropPipe();
    if (holder_) holder_->ReleaseOutput(*this);
    holder_ = nullptr;
}

bool CStdSocket::HandOverHeld() noexcept {
    if (!HoldsOutput() || !open_) return false;
    // A lingering connection would take over the same dead handshake, be
    // released for it and hand the socket on again, without end.
    if (!TlsCanCarryHeld()) {
        ReleaseHeld();
        return false;
    }
    if (StepActivity::LingerSink sink = StepActivity::GetLingerSink()) {
        try {
            sink(*this);
        } catch (...) {
        }
    }
    if (open_) {
        ReleaseHeld();
        return false;
    }
    return true;
}

void CStdSocket::TakeOver(CStdSocket& other, StepActivity& holder) {
    CloseHandleQuietly();
    ReleaseHeld();
    connectedInRun_ = 0;
    emptiedInRun_ = 0;
    endAbsentInRun_ = 0;
    reuseAddress = other.reuseAddress;
    sslOn = other.sslOn;
    type_ = other.type_;
    broadcast_ = other.broadcast_;
    shutDown_ = other.shutDown_;
    connected_ = other.connected_;
    sender_ = other.sender_;
    lastSocketError_ = other.lastSocketError_;
    open_ = other.open_;
    handle_ = other.handle_;
    port_ = other.port_;
    sendChunk_ = other.sendChunk_;
    serverRole_ = other.serverRole_;
    sslState_ = other.sslState_;
    tlsStartedAt_ = other.tlsStartedAt_;
    tlsEstablished_ = other.tlsEstablished_;
    tlsHost_ = other.tlsHost_;
    tlsWriteWantsRead_ = other.tlsWriteWantsRead_;
    tlsFailed_ = other.tlsFailed_;
    keepAlive_ = other.keepAlive_;
    held_ = std::move(other.held_);
    heldOffset_ = other.heldOffset_;
    heldBytes_ = other.heldBytes_;
    pipe_ = std::move(other.pipe_);
    spliceRefused_ = other.spliceRefused_;
    lastOutputMove_ = other.lastOutputMove_;
    shutdownWhenFlushed_ = other.shutdownWhenFlushed_;
    shutdownSendingWhenFlushed_ = other.shutdownSendingWhenFlushed_;
    halfCloseAllowed_ = other.halfCloseAllowed_;
    peerEnded_ = other.peerEnded_;
    sendingShut_ = other.sendingShut_;
    other.held_.clear();
    other.ReleaseHeld();
    other.sslState_ = nullptr;
    other.open_ = false;
    other.handle_ = -1;
    other.connected_ = false;
    other.shutdownWhenFlushed_ = false;
    other.shutdownSendingWhenFlushed_ = false;
    if (HoldsOutput()) {
        holder_ = &holder;
        holder.HoldOutput(*this);
    }
}

int64_t CStdSocket::SendFile(int fd, int64_t offset, int64_t length) {
    ThrowDeferred();
    if (!CanSendFile()) Throw("SendFile", win::WSAEINVAL);
    if (length <= 0) return 0;
    off_t position = static_cast<off_t>(offset);
    const ssize_t count = sendfile(handle_, fd, &position, static_cast<size_t>(std::min<int64_t>(length, INT32_MAX)));
    if (count > 0) {
        ReportMoved();
        return count;
    }
    if (count == 0) return kFileEnded;
    const int err = errno;
    if (platform::WouldBlock(err)) {
        ReportWait(POLLOUT);
        return 0;
    }
    const int32_t code = platform::WinsockErrorFromErrno(err);
    if (code != win::WSAECONNRESET) Throw("Send", code);
    // The send took the reset: the run's next look must not count on an
    // earlier one that found the connection open.
    connected_ = false;
    connectedInRun_ = 0;
    return -1;
}

void CStdSocket::ReportWait(uint32_t events) const {
    if (StepActivity* step = StepActivity::Current()) step->Await(handle_, events, true);
}

void CStdSocket::ReportMoved() {
    if (StepActivity* step = StepActivity::Current()) step->Moved();
}

// Bytes that came a moment ago show the connection open for the rest of
// the run, as a wake for reading would.
int32_t CStdSocket::TlsReadInStep(void* buffer, uint32_t size, bool resetIsDrop) {
    const int32_t count = TlsRead(buffer, size, resetIsDrop);
    if (count == -1)
        ReportWait(POLLIN);
    else if (count >= 0)
        ReportMoved();
    if (StepActivity* step = StepActivity::Current(); step && count > 0) connectedInRun_ = step->RunSerial();
    return count;
}

int32_t CStdSocket::ReadUnlessDropped(void* buffer, uint32_t size) {
    if (!HoldsTls()) return IsConnectionDropped() ? kDropped : Read(buffer, size);
    ThrowDeferred();
    if (TlsCloseNoticeEnded()) return kDropped;
    if (!buffer || size == 0) return Read(buffer, size);
    return TlsReadInStep(buffer, size, true);
}

bool CStdSocket::TlsCloseNoticeEnded() {
    if (!TlsCloseNoticeArrived()) return false;
    TlsRelease(true);
    connected_ = false;
    return true;
}

bool CStdSocket::IsConnectionDropped() {
    ThrowDeferred();
    if (HoldsTls() && TlsCloseNoticeEnded()) return true;
    StepActivity* step = StepActivity::Current();
    if (step && step->RunSerial() == connectedInRun_) return false;
    // The wake that began this run looked at the socket a moment ago.
    if (step && step->TakeConnectedAtWake(handle_)) {
        connectedInRun_ = step->RunSerial();
        endAbsentInRun_ = step->RunSerial();
        return false;
    }
    const bool dropped = HoldsTls() ? TlsConnectionDropped() : PeekConnectionDropped();
    if (!dropped && step) connectedInRun_ = step->RunSerial();
    return dropped;
}

bool CStdSocket::PeerGone() {
    if (!open_ || type_ != kStream) return false;
    short revents = 0;
    if (platform::PollOne(handle_, 0, 0, revents) < 0) return false;
    if (revents & (POLLERR | POLLNVAL)) return true;
    ReportWait(0);
    return false;
}

bool CStdSocket::PeerLeft() {
    if (IsConnectionDropped() || peerEnded_) return true;
    if (open_ && type_ == kStream) ReportWait(POLLRDHUP);
    return false;
}

// The end shows as POLLRDHUP however many bytes wait before it. Looked at
// once a run, as IsConnectionDropped: an end that comes later in the run is
// an edge the parking keeps for the next one.
bool CStdSocket::PeerEndArrived() {
    if (PeerLeft()) return true;
    if (!open_ || type_ != kStream) return false;
    StepActivity* step = StepActivity::Current();
    if (step && step->RunSerial() == endAbsentInRun_) return false;
    short revents = 0;
    if (platform::PollOne(handle_, POLLRDHUP, 0, revents) < 0) return false;
    const bool ended = (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (!ended && step) endAbsentInRun_ = step->RunSerial();
    return ended;
}

std::optional<std::chrono::milliseconds> CStdSocket::QuietFor() const {
    if (!open_ || type_ != kStream) return std::nullopt;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(handle_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_ack_recv))
        return std::nullopt;
    return std::chrono::milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent));
}

bool CStdSocket::IsQuietAndOpen() {
    if (!open_ || type_ != kStream || HoldsTls() || heldBytes_ > 0 || deferredFailure_ || peerEnded_ || shutDown_ ||
        sendingShut_)
        return false;
    char byte = 0;
    const ssize_t count = recv(handle_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count >= 0 || !platform::WouldBlock(errno)) return false;
    // The same look IsConnectionDropped would take: a send in this run needs no second one.
    if (StepActivity* step = StepActivity::Current()) connectedInRun_ = step->RunSerial();
    return true;
}

// A TLS stream's close notice is looked at in its records; the socket
// itself only reports an error.
bool CStdSocket::TlsConnectionDropped() {
    short revents = 0;
    if (platform::PollOne(handle_, POLLIN, 0, revents) < 0)
        Throw("IsConnectionDropped-1", platform::LastWinsockError());
    if (revents & POLLNVAL) Throw("IsConnectionDropped-1", win::WSAENOTSOCK);
    if (!(revents & POLLERR)) return false;
    int32_t error = 0;
    if (int32_t failure = PendingError(error)) Throw("IsConnectionDropped-5", failure);
    if (error == win::WSAECONNRESET) {
        connected_ = false;
        return true;
    }
    if (error != 0) Throw("IsConnectionDropped-4", error);
    return false;
}

// One look without taking anything: waiting bytes or nothing yet mean
// connected; an orderly end, a reset or a pending error show in the answer.
bool CStdSocket::PeekConnectionDropped() {
    if (handle_ < 0) return false; // a closed socket has nothing to report
    char byte = 0;
    const ssize_t count = recv(handle_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Something to read after all, or the peer's close: the next read asks.
    if (count >= 0) emptiedInRun_ = 0;
    if (count > 0) return false;
    if (count == 0) {
        MarkPeerClosed("IsConnectionDropped-2");
        // A half-closed peer still takes what this side sends.
        return !connected_;
    }
    const int err = errno;
    if (platform::WouldBlock(err)) {
        // Nothing unread: no end has come either.
        if (StepActivity* step = StepActivity::Current()) endAbsentInRun_ = step->RunSerial();
        return false;
    }
    if (err == EBADF || err == ENOTSOCK) Throw("IsConnectionDropped-1", win::WSAENOTSOCK);
    const int32_t code = platform::WinsockErrorFromErrno(err);
    if (code == win::WSAECONNRESET) {
        connected_ = false;
        return true;
    }
    Throw("IsConnectionDropped-3", code);
}

// ---- datagrams --------------------------------------------------------------

int32_t CStdSocket::ReadFrom(void* buffer, uint32_t size) {
    if (!buffer) return 0;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const size_t room = ClampSize(size);
    // MSG_TRUNC makes a datagram socket report the datagram's real size, so a
    // datagram too large for the buffer is noticed instead of silently cut.
    const int flags = type_ == kStream ? 0 : MSG_TRUNC;
    const ssize_t count = notesDestinations_ ? ReceiveNotingDestination(buffer, room, flags, from)
                                             : recvfrom(handle_, buffer, room, flags,
                                                        reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) {
        const int err = errno;
        if (platform::WouldBlock(err)) {
            ReportWait(POLLIN);
            return -1;
        }
        if (type_ != kStream && (err == ECONNREFUSED || err == ECONNRESET)) return -2;
        Throw("ReadFrom", platform::WinsockErrorFromErrno(err));
    }
    sender_ = from;
    ReportMoved();
    if (static_cast<size_t>(count) > room) Throw("ReadFrom", win::WSAEMSGSIZE);
    return static_cast<int32_t>(count);
}

ssize_t CStdSocket::ReceiveNotingDestination(void* buffer, size_t room, int flags, sockaddr_in& from) {
    iovec part{buffer, room};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = recvmsg(handle_, &message, flags);
    if (count < 0) return count;
    hasDestination_ = false;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != IPPROTO_IP || item->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(item), sizeof info);
        destination_ = info.ipi_addr;
        hasDestination_ = true;
    }
    return count;
}

void CStdSocket::NoteDestinations() {
    const int on = 1;
    if (setsockopt(handle_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        Throw("NoteDestinations", platform::LastWinsockError());
    notesDestinations_ = true;
}

bool CStdSocket::GetDestinationAddress(std::string& address) const {
    if (!hasDestination_) return false;
    uint16_t unused = 0;
    return ToText(MakeAddress(destination_.s_addr, 0), address, unused);
}

int64_t CStdSocket::SendToFrom(const char* host, uint16_t port, const void* data, int64_t length,
                               const std::string& source) {
    sockaddr_in to = MakeAddress(HostTextToAddress(host, "SendTo", true), port);
    const uint32_t from = HostTextToAddress(source.c_str(), "SendTo", true);
    if (!data || length <= 0) return 0;
    iovec part{const_cast<void*>(data), static_cast<size_t>(length)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = IPPROTO_IP;
    item->cmsg_type = IP_PKTINFO;
    item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = from;
    std::memcpy(CMSG_DATA(item), &info, sizeof info);
    const ssize_t count = sendmsg(handle_, &message, MSG_NOSIGNAL);
    if (count >= 0) {
        ReportMoved();
        return count;
    }
    const int err = errno;
    if (platform::WouldBlock(err)) return 0;
    throw CSocketError(host, "SendTo", platform::WinsockErrorFromErrno(err), 0);
}

int64_t CStdSocket::SendTo(const char* host, uint16_t port, const void* data, int64_t length, bool once) {
    const sockaddr_in to = MakeAddress(HostTextToAddress(host, "SendTo", true), port);
    if (!data || length <= 0) return 0;
    const std::string text(host);
    const char* bytes = static_cast<const char*>(data);
    int64_t sent = 0;
    int64_t idle = 0;
    int64_t count = 0;
    while (sent < length) {
        count = SendChunk(bytes + sent, length - sent, &to, &text);
        sent += count;
        if (count > 0) idle = 0;
        if (once) return count;
        if (count == 0 && sent < length) WaitUntilWritable(idle, &text);
    }
    return count;
}

// ---- waiting ----------------------------------------------------------------

bool CStdSocket::ReadSelect(int64_t microseconds) {
    ThrowDeferred();
    short revents = 0;
    if (platform::PollOne(handle_, POLLIN, microseconds, revents) < 0)
        Throw("ReadSelect", platform::LastWinsockError());
    if (revents & POLLNVAL) Throw("ReadSelect", win::WSAENOTSOCK);
    if (revents & POLLERR) {
        int32_t error = 0;
        if (int32_t failure = PendingError(error)) Throw("ReadSelect-1", failure);
        if (error != 0) Throw("ReadSelect-2", error);
    }
    if (revents == 0) ReportWait(POLLIN);
    if (revents != 0) emptiedInRun_ = 0;
    return revents != 0;
}

bool CStdSocket::WriteSelect(int64_t microseconds) {
    ThrowDeferred();
    short revents = 0;
    if (platform::PollOne(handle_, POLLOUT, microseconds, revents) < 0)
        Throw("WriteSelect", platform::LastWinsockError());
    if (revents & POLLNVAL) Throw("WriteSelect", win::WSAENOTSOCK);
    // An error or hang-up counts as writable: the next send reports it at once.
    const bool writable = (revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    if (!writable) ReportWait(POLLOUT);
    return writable;
}

uint32_t CStdSocket::BytesAvalible() {
    ThrowDeferred();
    int count = 0;
    if (ioctl(handle_, FIONREAD, &count) != 0) Throw("BytesAvalible", platform::LastWinsockError());
    if (count <= 0) ReportWait(POLLIN);
    if (count > 0) emptiedInRun_ = 0;
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

int CStdSocket::SelectReadable(std::vector<CStdSocket*>& sockets, int64_t microseconds) {
    std::vector<pollfd> watched;
    for (const CStdSocket* socket : sockets) {
        if (!socket || socket->handle_ < 0) continue;
        const int handle = socket->handle_;
        if (std::none_of(watched.begin(), watched.end(), [handle](const pollfd& p) { return p.fd == handle; }))
            watched.push_back(pollfd{handle, POLLIN, 0});
    }
    const int ready = platform::PollFor(watched, microseconds);
    if (ready < 0) ThrowLastCode();
    if (ready == 0) return 0;
    auto isReady = [&watched](const CStdSocket* socket) {
        if (!socket) return false;
        for (const pollfd& p : watched)
            if (p.fd == socket->handle_) return p.revents != 0;
        return false;
    };
    for (const pollfd& p : watched)
        if (p.revents & POLLNVAL) ThrowCode(win::WSAENOTSOCK);
    std::vector<CStdSocket*> readable;
    std::copy_if(sockets.begin(), sockets.end(), std::back_inserter(readable), isReady);
    sockets.swap(readable);
    return ready;
}
