// Relaying a plain stream inside the kernel: a piece goes from the source
// socket into the target's pipe and from there to the target, so its bytes
// never pass through the process. What the target's network does not take
// stays in the pipe as the target's held output, bounded like output held
// in the process: the relay reads its source again only once the target has
// drained.
#include "foundation/CStdSocket.h"

#include "foundation/StepActivity.h"
#include "platform/Clocks.h"
#include "platform/SocketErrors.h"
#include "platform/WinsockConstants.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// Room for one piece even when it starts inside a page: a splice takes a
// slot of the pipe for each page it touches.
constexpr size_t kPipeCapacity = 2 * CStdSocket::kMaxSplice;

// The system cannot splice between these descriptors at all.
bool Unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

} // namespace

bool CStdSocket::CanSpliceFrom(const CStdSocket& source) const {
    const auto plainStream = [](const CStdSocket& socket) {
        return socket.open_ && socket.type_ == kStream && !socket.sslOn && !socket.sslState_;
    };
    return !spliceRefused_ && plainStream(*this) && plainStream(source);
}

int32_t CStdSocket::SpliceFrom(CStdSocket& source, uint32_t limit) {
    source.ThrowDeferred();
    ThrowDeferred();
    if (!CanSpliceFrom(source) || HoldsOutput()) Throw("Send", win::WSAEINVAL);
    // Nothing fits: as for Read, an empty piece would look like the peer's close.
    if (limit == 0) return -1;
    const int32_t taken = FillPipeFrom(source, std::min(limit, kMaxSplice));
    if (taken <= 0) return taken;
    // As Send: a peer that has gone takes nothing, and the piece is dropped.
    if (IsConnectionDropped()) {
        DropPipe();
        return kSpliceTargetGone;
    }
    lastOutputMove_ = platform::SteadyNow();
    StepActivity* step = StepActivity::Current();
    try {
        if (step) {
            if (!DrainPipe()) HeldBy(*step);
            return taken;
        }
        // Outside a step the piece is handed over whole, as Send does.
        int64_t idle = 0;
        while (!DrainPipe()) WaitUntilWritable(idle, nullptr);
    } catch (...) {
        DropPipe();
        throw;
    }
    return taken;
}

int32_t CStdSocket::FillPipeFrom(CStdSocket& source, uint32_t limit) {
    if (!pipe_) pipe_ = platform::KernelPipe::Open(kPipeCapacity);
    // No descriptor left for a pipe: this socket's pieces are copied.
    if (!pipe_) {
        spliceRefused_ = true;
        return kSpliceCopy;
    }
    const ssize_t count = pipe_->Fill(source.handle_, limit);
    if (count > 0) {
        ReportMoved();
        return static_cast<int32_t>(count);
    }
    if (count == 0) {
        ReportMoved();
        source.MarkPeerClosed("Read");
        return 0;
    }
    const int err = errno;
    if (platform::WouldBlock(err)) {
        // A splice stops in front of an urgent byte for good; a receive
        // passes it as the copying relay always has.
        if (source.AtUrgentMark()) return kSpliceCopy;
        source.ReportWait(POLLIN);
        return -1;
    }
    if (Unsupported(err)) {
        spliceRefused_ = true;
        return kSpliceCopy;
    }
    source.Throw("Read", platform::WinsockErrorFromErrno(err));
}

bool CStdSocket::DrainPipe() {
    while (pipe_ && pipe_->Held() > 0) {
        const ssize_t count = pipe_->Drain(handle_);
        if (count > 0) {
            lastOutputMove_ = platform::SteadyNow();
            ReportMoved();
            continue;
        }
        const int err = count < 0 ? errno : EPIPE;
        if (platform::WouldBlock(err)) {
            ReportWait(POLLOUT);
            return false;
        }
        Throw("Send", platform::WinsockErrorFromErrno(err));
    }
    return true;
}

void CStdSocket::DropPipe() noexcept {
    // Closing the pipe is the one way to discard what it holds.
    if (pipe_ && pipe_->Held() > 0) pipe_.reset();
}

bool CStdSocket::AtUrgentMark() const {
    int mark = 0;
    return ioctl(handle_, SIOCATMARK, &mark) == 0 && mark != 0;
}
