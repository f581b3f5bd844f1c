#pragma once
// The system's one socket class: IPv4 TCP, UDP and raw sockets, always
// non-blocking, optionally with TLS. Every operation is one short step that
// never waits for the network, except Send and SendTo, which hand over the
// whole buffer before they return. Inside a worker step (a StepActivity is
// open on the thread) Send never waits either: what the network can't take
// now is held by the socket, in order, and pushed on by FlushOutput, while
// the step reports what it waits for. Every failure is thrown as CSocketError
// carrying a Winsock error number.
#include "foundation/CSocketError.h"
#include "platform/KernelPipe.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <optional>
#include <vector>

class StepActivity;

struct ssl_st;

class CStdSocket {
public:
    static constexpr int32_t kStream = 1;
    static constexpr int32_t kDatagram = 2;

    // Error codes of the layer's own (besides the Winsock numbers).
    static constexpr int32_t kSslSetFdFailed = 996;
    static constexpr int32_t kSslNoObject = 997;
    static constexpr int32_t kSslNotReady = 998;
    static constexpr int32_t kSslIoFailed = 999;
    // Last socket error once a graceful shutdown has begun.
    static constexpr int32_t kShutdownStarted = 99;
    // Longest host text that Connect and SendTo accept.
    static constexpr size_t kMaxHostText = 254;
    // Held output the network takes no byte of for this long fails the send (10060).
    static constexpr std::chrono::seconds kSendTimeout{20};
    // Most output one socket holds; a Send beyond it fails with 10055.
    static constexpr size_t kMaxHeldOutput = 64u * 1024 * 1024;
    // A TLS handshake not finished this long after it began ends its connection.
    static constexpr std::chrono::seconds kTlsHandshakeBound{10};

    CStdSocket() = default;
    virtual ~CStdSocket();
    CStdSocket(const CStdSocket&) = delete;
    CStdSocket& operator=(const CStdSocket&) = delete;

    // Set before Create. A datagram socket without it binds its address and
    // port alone (10048 while another socket holds them); with it, it shares
    // them with other sockets that asked for sharing, and a refused bind is
    // reported as 10013. A failed bind's error keeps the system's own code
    // as its last error (10013 behind a datagram 10048 without the right). Services answer from their own socket: on Linux a
    // second socket bound to a service's port would take its datagrams.
    // Stream sockets may always bind over connections in TIME_WAIT, and never
    // over a port another socket listens on.
    bool reuseAddress = false;
    // The socket uses TLS (SetSSL, SwitchToSSL; copied to accepted sockets).
    bool sslOn = false;

    // Reference-counted start and stop of the socket layer of the process.
    static void Startup();
    static void Cleanup();

    // Makes a non-blocking socket (type kStream: TCP, otherwise UDP) bound to
    // the address (network order; INADDR_ANY for any) and port (0: any free).
    void Create(uint32_t address, uint16_t port, int32_t type);
    // The same with a dotted address text.
    void Create(const std::string& address, uint16_t port, int32_t type);
    // A non-blocking TCP socket for a Connect from the address (INADDR_ANY or
    // "0.0.0.0": the system's choice). Its port is picked by the connect,
    // which may take a port that other connections to other targets use:
    // picking one before, as a bind to port 0 does, searches past every
    // connection left in TIME_WAIT and runs out of ports under load.
    void CreateOutgoing(uint32_t address);
    void CreateOutgoing(const std::string& address);
    void Listen();
    // A raw IPv4 socket (needs CAP_NET_RAW).
    void CreateRaw();
    void EnableBroadcast();
    void DisableBroadcast();
    // Urgent bytes stay in the stream: clients that send a command as urgent
    // data (Telnet "synch" before ABOR) would otherwise lose its last byte.
    void KeepUrgentDataInline();
    // TCP keep-alive probes after a minute of silence, six of them ten
    // seconds apart, and the same two minutes as the bound on sent bytes the
    // peer never acknowledges: a relayed connection whose peer vanished
    // without a close fails (10060) within about two minutes instead of
    // idling forever or resending for a quarter of an hour. Cheap to call
    // again: the options are set once per connection.
    void EnableKeepAlive();
    // The close that ends this socket resets the connection instead of
    // ending it in order: for an exchange over on both sides, so this side
    // keeps no TIME_WAIT for it. A client of one server that closes first
    // would otherwise hold each port it used for a minute, and thousands of
    // short connections leave every connect searching past them.
    void ResetOnClose();

    // The first IPv4 address of a host name (network order); false when there
    // is none, with the Winsock code of the look-up in `error` when given.
    static bool ResolveHost(const std::string& name, uint32_t& address, int32_t* error = nullptr);

    // Starts a connect to a host name or dotted address: 1 connected, 0 pending.
    int Connect(const char* host, uint16_t port);
    // The same to an address looked up earlier (network order), off the
    // worker; a TLS peer must prove it is `serverName` (a name or address).
    int Connect(uint32_t address, uint16_t port, const std::string& serverName);
    // Completion test of a pending connect: 1 connected, 0 pending, -1 failed
    // (the cause in GetLastSocketError).
    int IsConnected();
    // Accepts one waiting connection into `client`.
    int Accept(CStdSocket& client);

    // One receive of at most `size` bytes: the count; -1 nothing has arrived
    // yet; 0 the peer has closed.
    int32_t Read(void* buffer, uint32_t size);
    // Answer of ReadUnlessDropped besides Read's.
    static constexpr int32_t kDropped = -2;
    // Read for a connection between two exchanges: kDropped where
    // IsConnectionDropped would have answered true. A TLS stream is not
    // looked at beforehand: the read itself shows a reset.
    int32_t ReadUnlessDropped(void* buffer, uint32_t size);
    // Hands the whole buffer over (with `once`: one attempt); the count, or -1
    // when the peer has closed.
    int64_t Send(const void* data, int64_t length, bool once = false);
    // Held output (see the head of this file): true when none is left after
    // pushing on what the network takes now. Throws the send time-out 10060.
    bool HoldsOutput() const { return HeldBytes() > 0; }
    bool FlushOutput();
    // The same between steps: a failure drops the held output and is thrown
    // by the socket's next operation, inside the step that uses it.
    bool FlushOutputBetweenSteps();
    // When held output that makes no progress reaches its send time-out (on
    // platform::SteadyClock, as the handshake's deadline).
    std::chrono::steady_clock::time_point OutputDeadline() const { return lastOutputMove_ + kSendTimeout; }
    // Moves the descriptor, the TLS state and the held output of `other`
    // into this socket, which reports its held output to `holder`; `other`
    // is left closed.
    void TakeOver(CStdSocket& other, StepActivity& holder);
    // The step record this socket reports its held output to is gone.
    void ForgetHolder() { holder_ = nullptr; }
    // Answer of SendFile besides a count.
    static constexpr int64_t kFileEnded = -2;
    // Sends up to `length` bytes of the open file `fd` from `offset` straight
    // from the file (plain streams with no held output only): the count, 0
    // when the network takes nothing now, -1 when the peer has gone,
    // kFileEnded when the file has no byte at `offset`. The peer's going
    // shows in the send itself, which a reset fails: no look before it.
    int64_t SendFile(int fd, int64_t offset, int64_t length);
    // True when SendFile may be used now.
    bool CanSendFile() const { return !sslState_ && !HoldsOutput() && type_ == kStream; }
    // The next send is a head whose body SendFile sends at once: the two
    // leave in one segment rather than two.
    void BodyFollows() { bodyFollows_ = true; }

    // Answers of SpliceFrom besides a count.
    static constexpr int32_t kSpliceTargetGone = -2;
    static constexpr int32_t kSpliceCopy = -3;
    // Largest piece SpliceFrom moves at once, and so the most a target holds
    // in its pipe. Larger than a copied piece: no buffer of the process
    // bounds it, and one call takes all that a source's receive buffer holds,
    // which in a bulk transfer saves calls and wake-ups per byte.
    static constexpr uint32_t kMaxSplice = 262144;
    // True when `source`'s bytes may pass on to this socket inside the
    // kernel: both plain streams without TLS, and the system has not refused
    // it here before.
    bool CanSpliceFrom(const CStdSocket& source) const;
    // Moves up to `limit` bytes (at most kMaxSplice) of `source`'s stream on
    // to this socket without copying them through the process, when this
    // socket holds no output: the count taken from the source, -1 nothing
    // has arrived yet, 0 the source's peer has ended its sending (as Read);
    // kSpliceTargetGone this socket's peer has gone (as Send's -1);
    // kSpliceCopy nothing moved and the next piece has to be copied (an
    // urgent byte is next, or the system refused, which ends splicing here).
    // What the network does not take now stays in this socket's pipe as held
    // output: HoldsOutput, FlushOutput and the send time-out count it.
    int32_t SpliceFrom(CStdSocket& source, uint32_t limit);

    // One datagram: its size; -1 none waiting; -2 an earlier datagram was
    // refused. A datagram larger than the buffer is thrown as 10040.
    int32_t ReadFrom(void* buffer, uint32_t size);
    // From now on ReadFrom also notes the address each datagram was sent to:
    // on a socket bound to every address it tells which one the sender used.
    void NoteDestinations();
    // The destination of the last datagram read; false before the first one
    // or without NoteDestinations.
    bool GetDestinationAddress(std::string& address) const;
    // One datagram sent from the local address `source` (dotted), so that the
    // reply of a socket bound to every address leaves from the address the
    // question came to. One attempt: the count, 0 when the network takes
    // nothing now.
    int64_t SendToFrom(const char* host, uint16_t port, const void* data, int64_t length, const std::string& source);
    // Sends one datagram to a host name or dotted address; the count.
    int64_t SendTo(const char* host, uint16_t port, const void* data, int64_t length, bool once = false);

    bool ReadSelect(int64_t microseconds);
    bool WriteSelect(int64_t microseconds);
    uint32_t BytesAvalible();
    // Inside a worker step a socket found connected (or that bytes were just
    // read from) is not looked at again in the steps the worker runs in a row
    // with it: they follow at once.
    bool IsConnectionDropped();
    // A kept stream between two exchanges: true while it is open, holds no
    // output and nothing has arrived on it, neither a byte nor the peer's end
    // or reset. Either would belong to no exchange and spoil the next one.
    // Found so inside a worker step, it counts as connected for the rest of
    // the run, as with IsConnectionDropped.
    bool IsQuietAndOpen();
    // One closing step of a stream; true when finished.
    bool GracefullShutDown();
    // For a relay: the peer's end of sending ends only what comes from it,
    // and this side may still send (TLS streams keep closing both ways).
    void AllowHalfClose() { halfCloseAllowed_ = true; }
    // The peer has ended its sending: a read found the end.
    bool PeerEnded() const { return peerEnded_; }
    // The connection is over for good: a reset or an error came. A read
    // can't tell once the peer's end has been read, and a socket nobody
    // reads is not asked, so this asks the system. Inside a step a socket
    // whose connection is not over is watched for it: a parked step wakes
    // when it is.
    bool PeerGone();
    // For a step that waits on something else (a relay's far side): true
    // when the peer has gone, also when it has ended its sending and left
    // nothing unread, for then it has said all it will and only an answer
    // could keep it. Inside a step a socket whose peer is still there is
    // watched for its end: a parked step wakes when it comes.
    bool PeerLeft();
    // For a step that waits on its far side and reads nothing of this socket
    // meanwhile: PeerLeft, and also true when the peer's end of sending has
    // arrived behind bytes not read yet. Whether its last bytes were read
    // makes no difference: it has stopped sending before it had its answer.
    bool PeerEndArrived();
    // How long the stream has carried no byte either way, as the system
    // counts it (bytes the process has not read yet count as carried);
    // nothing when the system can't tell (no open TCP stream).
    std::optional<std::chrono::milliseconds> QuietFor() const;
    // Ends this side's sending once held output has gone out; what the peer
    // sends is still read.
    void ShutdownSending();
    // Closes the socket; a closed socket is left alone.
    void Close();
    // Frees the socket's address and port at once, also while another thread
    // may still be inside an operation on it: the descriptor is swapped for a
    // fresh socket bound to nothing, so a late operation finds nothing to read
    // and sends from a passing port. The object stays open until Close.
    void ReleaseAddress() noexcept;

    bool GetLocalAddress(std::string& address, uint16_t& port);
    bool GetPeerAddress(std::string& address, uint16_t& port);
    // The sender of the last datagram read; false before the first one.
    bool GetFromAddress(std::string& address, uint16_t& port) const;
    // The machine's name into the buffer, then its first IPv4 address as text;
    // false when the name cannot be resolved.
    static bool GetLocalHostAddress(char* name, size_t size, std::string& address);
    void GetHostByAddr(const std::string& address, std::string& name);

    // One wait over many sockets: replaces the list by the readable ones (in
    // list order) and answers their count; 0 leaves the list unchanged.
    static int SelectReadable(std::vector<CStdSocket*>& sockets, int64_t microseconds);

    // Marks the socket for TLS when TLS can be offered at all.
    void SetSSL(bool serverRole);
    // Turns TLS on for an established connection.
    bool SwitchToSSL(bool serverRole);
    // Set before Connect, for a request of this server to its own port: the
    // peer must present exactly the certificate this process serves at the
    // address connected to; neither the system's trusted certificates nor the
    // host name play a part.
    void TrustOnlyOwnCertificate() { trustOnlyOwn_ = true; }
    // Set before Connect, when Connect is given an address that was looked up
    // off the worker: a TLS server must prove this name instead of the address.
    void ExpectTlsPeerName(const std::string& name) { tlsPeerName_ = name; }
    // True while the socket holds TLS state whose handshake has not finished:
    // nothing may be sent through it but the handshake itself.
    bool IsTlsHandshakePending() const;
    // When a client's unfinished handshake (this side the server) runs out
    // of its bound; nothing while no such handshake is pending.
    std::optional<std::chrono::steady_clock::time_point> TlsHandshakeDeadline() const;

    bool IsOpen() const { return open_; }
    // The descriptor, for waiting on many sockets at once; -1 when closed.
    int GetHandle() const { return open_ ? handle_ : -1; }
    bool IsMarkedConnected() const { return connected_; }
    bool IsShutDown() const { return shutDown_ != 0; }
    int32_t GetLastSocketError() const { return lastSocketError_; }
    int32_t GetType() const { return type_; }
    uint16_t GetPort() const { return port_; }

private:
    bool TlsConnectionDropped();
    bool PeekConnectionDropped();
    friend class CSocketError;

    [[noreturn]] void Throw(const char* operation, int32_t code) const;
    void OpenHandle(int kind, int protocol);
    // OpenHandle with the buffer sizes and the send chunk every made socket has.
    void OpenSized(int32_t type);
    void CloseHandleQuietly() noexcept;
    void ResetConnectionState();
    void SetBufferSizes();
    void RaiseBuffer(int option);
    void SendWithoutDelay();
    void ReadBackSendChunk(const char* operation);
    void SetBroadcast(bool on);
    uint32_t HostTextToAddress(const char* host, const char* operation, bool plainLengthError) const;
    bool ReadPeer(std::string& address, uint16_t& port) const;
    int32_t PendingError(int32_t& error) const;
    int32_t ShutdownBoth();
    void DiscardPendingInput() noexcept;
    // At most this much unread input is discarded before a close.
    static constexpr size_t kMaxDiscardedInput = 1 << 20;
    void MarkPeerClosed(const char* operation);
    void WaitUntilWritable(int64_t& idle, const std::string* host);
    // One attempt to hand bytes to the network: the count, 0 when it takes
    // nothing now, -1 when the peer has closed.
    int64_t SendAttempt(const char* data, int64_t length);
    int64_t ChunkFor(int64_t remaining) const;
    int64_t SendInStep(StepActivity& step, const char* data, int64_t length);
    int64_t SendWaiting(const char* data, int64_t length, bool once);
    void Hold(StepActivity& step, const char* data, int64_t length);
    // Registers held output with the step, which flushes it between steps.
    void HeldBy(StepActivity& step);
    // Bytes held in the process and in the pipe.
    size_t HeldBytes() const { return heldBytes_ + (pipe_ ? pipe_->Held() : 0); }
    // Splicing (CStdSocketSplice.cpp): the source's side of a piece, and
    // pushing on what the pipe holds; true when it is empty.
    int32_t FillPipeFrom(CStdSocket& source, uint32_t limit);
    bool DrainPipe();
    void DropPipe() noexcept;
    // The next byte to read is an urgent byte.
    bool AtUrgentMark() const;
    void ReleaseHeld() noexcept;
    uint32_t EventsForOutput() const;
    // Gives held output to the linger sink before a close; true when the
    // sink took the socket over.
    bool HandOverHeld() noexcept;
    void ReportWait(uint32_t events) const;
    static void ReportMoved();
    int64_t SendChunk(const char* data, int64_t length, const sockaddr_in* to, const std::string* host);
    ssize_t ReceiveNotingDestination(void* buffer, size_t room, int flags, sockaddr_in& from);

    // TLS seams (CStdSocketTls.cpp); the I/O ones run only while the socket
    // holds TLS state.
    bool HoldsTls() const;
    // False once the TLS exchange failed or a client's handshake is overdue:
    // held output could then never be delivered.
    bool TlsCanCarryHeld() const;
    void AttachTls(bool serverRole, const char* operation);
    ssl_st* NewTlsState(bool serverRole, const char* operation);
    void ExpectServerIdentity(ssl_st* state);
    [[noreturn]] void ThrowTlsFailure(const char* operation, int code, int savedErrno);
    int32_t TlsPeerClosed();
    // `resetIsDrop`: a reset answers kDropped rather than throwing.
    int32_t TlsRead(void* buffer, uint32_t size, bool resetIsDrop = false);
    int32_t TlsReadInStep(void* buffer, uint32_t size, bool resetIsDrop);
    bool TlsCloseNoticeEnded();
    int64_t TlsWrite(const char* data, int64_t length);
    bool TlsCloseNoticeArrived();
    void TlsRelease(bool sendNotice);

    int32_t type_ = -1;
    bool broadcast_ = false;
    int32_t shutDown_ = 0;
    bool connected_ = false;
    // The run of steps in which the socket was last found connected.
    uint64_t connectedInRun_ = 0;
    // The run of steps in which a read took all there was (fewer bytes than
    // asked for). The next read in that run answers "nothing yet" without
    // asking: a byte that came since is an edge the parking keeps, and the
    // run's park then refuses. Only one read is answered so.
    uint64_t emptiedInRun_ = 0;
    // The run of steps in which the peer's end was found not to have come
    // (nothing unread at all, or no end behind what is): PeerEndArrived
    // looks no more in that run.
    uint64_t endAbsentInRun_ = 0;
    sockaddr_in sender_{};
    bool notesDestinations_ = false;
    in_addr destination_{};
    bool hasDestination_ = false;
    int32_t lastSocketError_ = 0;
    bool open_ = false;
    int handle_ = -1;
    uint16_t port_ = 0;
    int32_t sendChunk_ = 0;
    bool serverRole_ = false;
    ssl_st* sslState_ = nullptr;
    // The host text of the last Connect: the name a server's certificate
    // must match when this side takes the client role.
    std::string tlsHost_;
    // The name Connect's address was looked up from, when set.
    std::string tlsPeerName_;
    bool trustOnlyOwn_ = false;
    // When the TLS state was attached: the handshake's bound counts from here.
    std::chrono::steady_clock::time_point tlsStartedAt_{};
    // The first handshake of the TLS state has finished.
    mutable bool tlsEstablished_ = false;
    // The last TLS write waited for the peer's bytes, not for room.
    bool tlsWriteWantsRead_ = false;
    // The TLS exchange failed: nothing more can pass it.
    bool tlsFailed_ = false;
    bool keepAlive_ = false;

    // A list, not a deque: an empty deque still holds a block of its own,
    // and every socket of every idle connection would carry one.
    std::list<std::string> held_;
    size_t heldOffset_ = 0;
    size_t heldBytes_ = 0;
    // Bytes spliced toward this socket pass this pipe, opened at the first
    // splice; what it holds goes out before the output held in `held_`.
    std::unique_ptr<platform::KernelPipe> pipe_;
    bool spliceRefused_ = false;
    bool bodyFollows_ = false;
    StepActivity* holder_ = nullptr;
    std::chrono::steady_clock::time_point lastOutputMove_{};
    // A shutdown asked for while output was held runs once it has gone out.
    bool shutdownWhenFlushed_ = false;
    bool shutdownSendingWhenFlushed_ = false;
    bool halfCloseAllowed_ = false;
    bool peerEnded_ = false;
    bool sendingShut_ = false;
    std::exception_ptr deferredFailure_;
    void ThrowDeferred();

    static std::atomic<int64_t> startCount_;
};
