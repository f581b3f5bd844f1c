/*
 * Keeps the record of one worker step: which descriptors it waits for, when it wants to run again
 * and which sockets still hold output. A Scope makes the record current on its thread, and
 * BeginStep clears the last step's reports before new ones come in through Await and WakeAt. The
 * list of holding sockets is not cleared there, because held output outlives the step; FlushOutput
 * and OutputDeadline walk it.
 */
#include "foundation/StepActivity.h"

#include "foundation/CStdSocket.h"

#include <algorithm>
#include <atomic>

namespace {

thread_local StepActivity* t_Current = nullptr;
std::atomic<StepActivity::LingerSink> g_LingerSink{nullptr};
std::atomic<StepActivity::ClosingSink> g_ClosingSink{nullptr};

} // namespace

StepActivity::~StepActivity() {
    for (CStdSocket* socket : holders_) socket->ForgetHolder();
}

StepActivity* StepActivity::Current() { return t_Current; }

uint64_t StepActivity::CurrentRun() { return t_Current ? t_Current->RunSerial() : 0; }

StepActivity::Clock::time_point StepActivity::Now() { return platform::SteadyNowInRun(CurrentRun()); }

// The previous record is put back at the end, so scopes may nest but must close in reverse order
// on the same thread.
StepActivity::Scope::Scope(StepActivity& activity) : previous_(t_Current) { t_Current = &activity; }
StepActivity::Scope::~Scope() { t_Current = previous_; }

void StepActivity::Await(int fd, uint32_t events, bool kept) {
    if (fd < 0) return;
    for (Wait& wait : waits_)
        if (wait.fd == fd) {
            // One entry per descriptor: a wait for POLLIN and a later one for POLLOUT become a
            // single wait for both.
            wait.events |= events;
            wait.kept = wait.kept || kept;
            return;
        }
    waits_.push_back({fd, events, kept});
}

void StepActivity::HoldOutput(CStdSocket& socket) {
    if (std::find(holders_.begin(), holders_.end(), &socket) == holders_.end()) holders_.push_back(&socket);
}

void StepActivity::ReleaseOutput(CStdSocket& socket) {
    holders_.erase(std::remove(holders_.begin(), holders_.end(), &socket), holders_.end());
}

void StepActivity::WakeAt(Clock::time_point when) {
    if (!wakeAt_ || when < *wakeAt_) wakeAt_ = when;
}

bool StepActivity::TakeConnectedAtWake(int fd) {
    if (fd < 0 || fd != connectedAtWakeFd_) return false;
    connectedAtWakeFd_ = -1;
    return true;
}

void StepActivity::BeginStep(bool inRow) {
    static std::atomic<uint64_t> serials{0};
    if (!inRow || runSerial_ == 0) {
        // Counting starts at 1, since 0 means no run yet.
        runSerial_ = serials.fetch_add(1, std::memory_order_relaxed) + 1;
        // The wake is handed to this run alone; clearing the source keeps a later run from taking
        // it for its own.
        connectedAtWakeFd_ = wokeConnectedFd_;
        wokeConnectedFd_ = -1;
    }
    moved_ = false;
    awaitWake_ = false;
    yields_ = false;
    wakeAt_.reset();
    waits_.clear();
}

bool StepActivity::FlushOutput() {
    // A socket that has sent everything leaves the list while it is walked.
    const std::vector<CStdSocket*> holders = holders_;
    bool flushed = true;
    for (CStdSocket* socket : holders)
        if (!socket->FlushOutputBetweenSteps()) flushed = false;
    return flushed;
}

std::optional<StepActivity::Clock::time_point> StepActivity::OutputDeadline() const {
    std::optional<Clock::time_point> earliest;
    for (const CStdSocket* socket : holders_) {
        const Clock::time_point due = socket->OutputDeadline();
        if (!earliest || due < *earliest) earliest = due;
    }
    return earliest;
}

void StepActivity::SetLingerSink(LingerSink sink) { g_LingerSink = sink; }
StepActivity::LingerSink StepActivity::GetLingerSink() { return g_LingerSink; }

void StepActivity::SetClosingSink(ClosingSink sink) { g_ClosingSink = sink; }

void StepActivity::TellClosing(int fd) {
    // The sink is loaded once, so the pointer tested is the pointer called even if another thread
    // sets a new one in between.
    if (ClosingSink sink = g_ClosingSink) sink(fd);
}
