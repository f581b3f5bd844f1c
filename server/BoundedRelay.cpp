/*
 * Moves one piece per call from a source socket to a target socket and reports how that direction
 * stands. Step asks in turn whether the source has ended, whether the target still holds output
 * and whether the kernel can splice; failing that, it reads, calls the handler and sends. A
 * two-way relay steps each direction and hands both outcomes to Over.
 */
#include "server/BoundedRelay.h"

#include "foundation/StepActivity.h"
#include "server/CConnection.h"
#include "platform/ProcessControl.h"

#include <algorithm>
#include <cstdint>

ClientAddressLimit::Slot BoundedRelay::Admit(CConnection& connection) {
    // Never destroyed: a relay that outlives the static objects still gives its place back.
    static auto* const relays =
        new ClientAddressLimit("relays", [] { return RelayCaps(platform::DescriptorLimit()); });
    ClientAddressLimit::Slot place = relays->Take(connection.peerAddress);
    if (place) connection.clientSocket.EnableKeepAlive();
    return place;
}

ClientAddressLimit::Caps BoundedRelay::RelayCaps(size_t descriptorLimit) {
    // With 1024 descriptors the bound is 512 / 6 = 85 relays; with 64 it would be 5, so
    // kLeastInAll raises it to 8.
    return ClientAddressLimit::Pooled(std::max(kLeastInAll, descriptorLimit / 2 / kDescriptorsPerRelay));
}

int32_t BoundedRelay::ReadWhenDrained(CStdSocket& source, const CStdSocket& target, char* buffer, uint32_t limit) {
    if (!TargetDrained(target)) return -2;
    return source.Read(buffer, std::min(limit, kPiece));
}

BoundedRelay::Outcome BoundedRelay::Step(CStdSocket& source, CStdSocket& target, char* buffer, uint32_t capacity,
                                         const PieceHandler& handler, uint32_t& moved) {
    moved = 0;
    source.AllowHalfClose();
    target.AllowHalfClose();
    // Asked first, so an ended source reports SourceClosed on later steps too and Over can see
    // both directions closed together.
    if (source.PeerEnded()) return SourceEnded(source, target);
    // A source that isn't read can't show a reset through Read, so PeerGone is asked instead.
    if (!TargetDrained(target)) return source.PeerGone() ? Outcome::Abandoned : Outcome::Backpressure;
    // A handler needs the bytes in the buffer, which splicing bypasses. kSpliceCopy falls through
    // to the copying path.
    if (!handler && target.CanSpliceFrom(source)) {
        const int32_t count = target.SpliceFrom(source, CStdSocket::kMaxSplice);
        if (count != CStdSocket::kSpliceCopy) return Spliced(target, count, moved);
    }
    const int32_t count = ReadWhenDrained(source, target, buffer, capacity);
    if (count == -2) return Outcome::Backpressure;
    if (count == -1) return Outcome::Nothing;
    if (count == 0) {
        target.ShutdownSending();
        return Outcome::SourceClosed;
    }
    uint32_t length = static_cast<uint32_t>(count);
    if (handler && !handler(buffer, length)) return Outcome::Stopped;
    // The handler may swallow a piece whole: that is Moved with `moved` at 0.
    if (length == 0) return Outcome::Moved;
    if (target.Send(buffer, length) < 0) return Outcome::TargetGone;
    moved = length;
    return Outcome::Moved;
}

BoundedRelay::Outcome BoundedRelay::SourceEnded(CStdSocket& source, CStdSocket& target) {
    target.ShutdownSending();
    if (source.PeerGone() || SilentFor(source, target, kHalfClosedIdle)) return Outcome::Abandoned;
    return Outcome::SourceClosed;
}

bool BoundedRelay::SilentFor(const CStdSocket& first, const CStdSocket& second, std::chrono::milliseconds bound) {
    const auto quietFirst = first.QuietFor();
    const auto quietSecond = second.QuietFor();
    // If either socket has no quiet time to give, the silence can't be judged and no wake is set.
    if (!quietFirst || !quietSecond) return false;
    // The more recently active socket decides: quiet for 50 and 20 seconds against a bound of 60
    // gives 20, and a wake in 40.
    const std::chrono::milliseconds quiet = std::min(*quietFirst, *quietSecond);
    if (quiet >= bound) return true;
    if (StepActivity* step = StepActivity::Current()) step->WakeAt(StepActivity::Clock::now() + (bound - quiet));
    return false;
}

BoundedRelay::Outcome BoundedRelay::Spliced(CStdSocket& target, int32_t count, uint32_t& moved) {
    if (count == CStdSocket::kSpliceTargetGone) return Outcome::TargetGone;
    if (count < 0) return Outcome::Nothing;
    if (count == 0) {
        target.ShutdownSending();
        return Outcome::SourceClosed;
    }
    moved = static_cast<uint32_t>(count);
    return Outcome::Moved;
}

bool BoundedRelay::Over(Outcome up, Outcome down) {
    const auto gone = [](Outcome outcome) {
        return outcome == Outcome::TargetGone || outcome == Outcome::Stopped || outcome == Outcome::Abandoned;
    };
    // One SourceClosed alone doesn't end the relay, as the other direction may still carry the
    // answer.
    return gone(up) || gone(down) || (up == Outcome::SourceClosed && down == Outcome::SourceClosed);
}
