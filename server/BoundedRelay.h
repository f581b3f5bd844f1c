#pragma once
// Relaying between two sockets with backpressure. A step's Send never waits:
// what the network can't take is held by the target socket. Reading the
// source again only once the target has drained bounds what waits for a slow
// reader to one piece per direction, where reading on regardless would pile
// the fast side's bytes up in memory. The worker that finds the target still
// full moves on; the connection parks until the target is writable.
// Each direction ends on its own: a source's end is passed on by ending the
// target's sending, and the other direction goes on (a client that sends its
// request and shuts down its writing still gets the answer).
// A relay ends without either side closing it in two cases, so that no peer
// holds its descriptors without end: a source the relay does not read (its
// end has come, or its target still holds output) whose connection was reset
// or failed, and a relay with one direction ended that has carried no byte
// for kHalfClosedIdle. A relay whose two directions both go on is never cut
// for its silence.
// A piece no handler looks at passes between two plain streams inside the
// kernel (CStdSocket::SpliceFrom); its bytes wait in the target's pipe
// instead of the process, and count as the target's held output all the
// same. TLS streams and pieces the system can't splice are copied.
#include "foundation/CStdSocket.h"
#include "server/ClientAddressLimit.h"

#include <chrono>
#include <cstdint>
#include <functional>

class CConnection;

class BoundedRelay {
public:
    // Largest piece read at once (a spliced piece: CStdSocket::kMaxSplice).
    static constexpr uint32_t kPiece = 65536;
    // How long a relay with one direction ended may carry no byte.
    static constexpr std::chrono::seconds kHalfClosedIdle{60};
    // Descriptors one relay may take: its two sockets and a pipe per direction.
    static constexpr size_t kDescriptorsPerRelay = 6;

    // Relays may take at most half the descriptors the process may open (at
    // least kLeastInAll relays): the other half stays for the services
    // themselves. Half of the relays' bound is a pool for what addresses
    // hold beyond their first relay, so a fresh address gets a relay as long
    // as fewer than half the bound's count of addresses hold relays.
    static constexpr size_t kLeastInAll = 8;

    // A place for one more relay of the connection's client address, across
    // every relaying service; empty when the address holds its share already
    // or the relays hold their bound (see RelayCaps). A connection given a
    // place has keep-alive probes on its client socket from then on: a
    // client that vanishes without a close, while its relay waits for the
    // far side or carries nothing, gives the place back within minutes.
    static ClientAddressLimit::Slot Admit(CConnection& connection);
    // The relays' caps under a descriptor limit.
    static ClientAddressLimit::Caps RelayCaps(size_t descriptorLimit);

    enum class Outcome {
        Moved,        // a piece went to the target (or is held by it)
        Nothing,      // the source had nothing now
        Backpressure, // the target still holds earlier output: the source was not read
        SourceClosed, // the source's peer has ended its sending (passed on to the target)
        TargetGone,   // the target's peer has gone
        Stopped,      // the piece's handler asked to stop
        Abandoned,    // the source's connection was reset or failed, or the half-closed relay stayed silent
    };

    // Looks at a piece before it is sent: it may change the bytes and their
    // count (at most the buffer's capacity), or answer false to stop.
    using PieceHandler = std::function<bool(char* data, uint32_t& length)>;

    // True when the source may be read now: nothing held for the target.
    static bool TargetDrained(const CStdSocket& target) { return !target.HoldsOutput(); }

    // Reads at most `limit` bytes (at most the capacity) into the buffer when
    // the target has drained: the count, -1 nothing there, 0 the peer closed,
    // -2 not read because of backpressure.
    static int32_t ReadWhenDrained(CStdSocket& source, const CStdSocket& target, char* buffer, uint32_t limit);

    // One piece from source to target: read (when drained), hand to the
    // handler, send. `moved` receives the bytes sent.
    static Outcome Step(CStdSocket& source, CStdSocket& target, char* buffer, uint32_t capacity,
                        const PieceHandler& handler, uint32_t& moved);

    // True when the relay between the two directions is over: a target has
    // gone, a handler stopped or a direction was abandoned, or both sources
    // have ended.
    static bool Over(Outcome up, Outcome down);

    // True when the relay between the two streams has carried no byte for
    // `bound`. Inside a step that finds it has not, the step is woken when
    // it would have.
    static bool SilentFor(const CStdSocket& first, const CStdSocket& second, std::chrono::milliseconds bound);

private:
    // The outcome of a direction whose source has ended.
    static Outcome SourceEnded(CStdSocket& source, CStdSocket& target);
    // The outcome of a piece SpliceFrom moved or found missing.
    static Outcome Spliced(CStdSocket& target, int32_t count, uint32_t& moved);
};
