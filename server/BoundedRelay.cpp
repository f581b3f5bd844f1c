#include "server/BoundedRelay.h"

#include <algorithm>

int32_t BoundedRelay::ReadWhenDrained(CStdSocket& source, const CStdSocket& target, char* buffer, uint32_t limit) {
    if (!TargetDrained(target)) return -2;
    return source.Read(buffer, std::min(limit, kPiece));
}

BoundedRelay::Outcome BoundedRelay::Step(CStdSocket& source, CStdSocket& target, char* buffer, uint32_t capacity,
                                         const PieceHandler& handler, uint32_t& moved) {
    moved = 0;
    source.AllowHalfClose();
    target.AllowHalfClose();
    if (source.PeerEnded()) {
        target.ShutdownSending();
        return Outcome::SourceClosed;
    }
    if (!TargetDrained(target)) return Outcome::Backpressure;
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
    if (length == 0) return Outcome::Moved;
    if (target.Send(buffer, length) < 0) return Outcome::TargetGone;
    moved = length;
    return Outcome::Moved;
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
    const auto gone = [](Outcome outcome) { return outcome == Outcome::TargetGone || outcome == Outcome::Stopped; };
    return gone(up) || gone(down) || (up == Outcome::SourceClosed && down == Outcome::SourceClosed);
}
