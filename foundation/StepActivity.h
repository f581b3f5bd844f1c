#pragma once
// What one worker step did with its descriptors: whether bytes moved, which
// descriptors it found not ready (and for what), and which sockets still hold
// output the network has not taken. The server core keeps one record per
// connection and opens it around each step; the socket layer reports into
// the record open on its thread. Outside a step no record is open, and the
// sockets keep their waiting behaviour.
#include "platform/Clocks.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

class CStdSocket;

class StepActivity {
public:
    using Clock = platform::SteadyClock;
    // A descriptor and the poll(2) events (POLLIN, POLLOUT, POLLRDHUP) it is awaited for.
    struct Wait {
        int fd;
        uint32_t events;
        // A socket's descriptor, whose closing is told to the closing sink:
        // what watches it may keep watching it between waits.
        bool kept = false;
    };
    // Where a socket closed with output still held hands itself over; the
    // sink takes the descriptor and the output and finishes sending them.
    using LingerSink = void (*)(CStdSocket& socket);
    // Told of a socket's descriptor just before it is closed.
    using ClosingSink = void (*)(int fd);

    StepActivity() = default;
    ~StepActivity();
    StepActivity(const StepActivity&) = delete;
    StepActivity& operator=(const StepActivity&) = delete;

    // The record open on this thread; null outside a step.
    static StepActivity* Current();
    // The serial of the run the current thread steps in; 0 outside one.
    static uint64_t CurrentRun();
    // The steady clock for the run the current thread steps in: read at the
    // run's first ask and shared by its later asks and steps, which take
    // microseconds. Outside a run, the clock's own reading.
    static Clock::time_point Now();
    // Opens a record on this thread for the scope's life.
    class Scope {
    public:
        explicit Scope(StepActivity& activity);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        StepActivity* previous_;
    };

    // ---- reported by the socket layer -------------------------------------
    // Bytes moved, a connection was made or closed: the step got on.
    void Moved() { moved_ = true; }
    // The descriptor was not ready for these events. `kept`: it is a
    // socket's, whose closing is told to the closing sink.
    void Await(int fd, uint32_t events, bool kept = false);
    // The socket holds output; it stays registered until it has none.
    void HoldOutput(CStdSocket& socket);
    void ReleaseOutput(CStdSocket& socket);

    // ---- said by a step whose progress its sockets don't show ----------------
    // Nothing to wait on but an internal event: the step comes back when the
    // server is told to wake the connection (or at its deadline).
    void AwaitWake() { awaitWake_ = true; }
    // The step wants to run again no later than this.
    void WakeAt(Clock::time_point when);
    // The step did one slice of a long piece of work and has more: the
    // connection goes behind what is ready instead of keeping its worker.
    void YieldWorker() { yields_ = true; }

    // True once per run when the run began with a wake of this descriptor
    // for reading that showed its connection open (no hang-up, no error).
    bool TakeConnectedAtWake(int fd);

    // ---- for the server core ---------------------------------------------------
    // The parked connection was woken for reading `fd`, which showed no
    // hang-up or error; told before the connection's next run begins.
    void WokeConnected(int fd) { wokeConnectedFd_ = fd; }
    // `inRow`: the worker runs this step right after the connection's previous
    // one, without the connection having waited or left the worker.
    void BeginStep(bool inRow = false);
    bool HasMoved() const { return moved_; }
    const std::vector<Wait>& Waits() const { return waits_; }
    bool AwaitsWake() const { return awaitWake_; }
    bool Yields() const { return yields_; }
    std::optional<Clock::time_point> WakeTime() const { return wakeAt_; }
    bool HoldsOutput() const { return !holders_.empty(); }
    // Pushes held output on without waiting; true when none is left. What is
    // still held adds its descriptor to the waits. A socket's failure (the
    // send time-out included) is thrown by that socket's next operation.
    bool FlushOutput();
    // When the first held output without progress reaches its send time-out.
    std::optional<Clock::time_point> OutputDeadline() const;
    // Steps in a row that found nothing to do; kept by the server core.
    int quietSteps = 0;
    // Tells apart runs of steps: steps run in a row share their run's number,
    // and no two runs of the process have the same.
    uint64_t RunSerial() const { return runSerial_; }

    static void SetLingerSink(LingerSink sink);
    static LingerSink GetLingerSink();
    static void SetClosingSink(ClosingSink sink);
    static void TellClosing(int fd);

private:
    uint64_t runSerial_ = 0;
    int wokeConnectedFd_ = -1;     // told by the wake, for the next run
    int connectedAtWakeFd_ = -1;   // the current run's, until taken
    bool moved_ = false;
    bool awaitWake_ = false;
    bool yields_ = false;
    std::optional<Clock::time_point> wakeAt_;
    std::vector<Wait> waits_;
    std::vector<CStdSocket*> holders_;
};
