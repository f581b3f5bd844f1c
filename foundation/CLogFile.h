#pragma once
// The daemon's one log writer. Callers only queue a line; a writer thread of
// its own shows each line to the registered listeners, prefixes the local time
// (unless the line is raw), appends it to its file below "Logfiles/" and keeps
// the file within the size limit that [LOGFILES] gives for the file's name.
// The lines waiting for the writer are bounded: a line that doesn't fit is
// left out, and "Server.log" says how many were, per file.
#include "foundation/LogFileHandles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// One queued line; the text is a copy, so callers may pass temporary buffers.
struct LogEntry {
    std::string fileName;
    std::string text;
    bool raw = false;
    // Its place in the queue's order, counted from 1.
    uint64_t sequence = 0;
};

// Sees every line as queued (no time prefix, no added line end). It runs on the
// writer thread with the queue lock held, so it must be quick and must not wait
// for anything that waits for the log writer. Its result is ignored.
using LogListenerCallback = bool (*)(void* user, const char* text);

struct LogListener {
    void* user = nullptr;
    LogListenerCallback callback = nullptr;
};

class CLogFile {
public:
    // Log files go to baseFolder + "Logfiles/"; the daemon's writer uses the
    // working folder (an empty base). The folder is never created here.
    explicit CLogFile(std::string baseFolder = {});
    // Writes what is still queued, then ends the writer thread.
    virtual ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // None of these throws or waits for a disk.
    void AddLine(std::string_view fileName, std::string_view text, bool raw = false);
    // The same, queuing the caller's own text instead of a copy of it.
    void TakeLine(std::string_view fileName, std::string&& text, bool raw = false);
    // The formatting variants queue lines with the time prefix. CR and LF in the
    // substituted text become blanks, so a client's text can't start a line of its own.
    void AddLineInt(const char* fileName, const char* format, int32_t number);
    void AddLineText(const char* fileName, const char* format, const char* text);
    void AddLineIntText(const char* fileName, const char* format, int32_t number, const char* text);
    // The lines those three write, for a caller that hands them to a
    // throttle first; the text is made one line as there.
    static std::string IntLine(const char* format, int32_t number);
    static std::string TextLine(const char* format, const char* text);
    static std::string IntTextLine(const char* format, int32_t number, const char* text);
    // "%p:%s" of the connection and the text, unchanged: the protocol traces
    // that use it are meant to show the bytes as they came.
    void AddConnectionLine(const char* fileName, const char* text, const void* connection);

    // False when a line for the file would go nowhere: its [LOGFILES] limit
    // is -1, no listener (the monitor) is attached and the console does not
    // copy it. A caller may then leave out formatting the line.
    bool IsRecorded(const char* fileName);

    void AddListener(LogListenerCallback callback, void* user);
    // Removes the first listener registered with `user`; nothing when there is none.
    void RemoveListener(void* user);

    // Waits until every line queued before the call is written (or the queue
    // has run empty), then ends the writer thread. A writer that died on a
    // failure is replaced first, so this never waits on a queue that nobody
    // empties, nor on lines that other threads go on queuing. The next line
    // starts a new writer. Not to be called from a listener.
    void FlushAndStop();
    // Starts a writer thread unless one runs.
    void StartWriterThread();
    // Every line of that file is also shown on standard output, as written
    // (the console daemon's user sees, say, a port that failed to open);
    // an empty name shows none.
    void SetConsoleCopy(std::string fileName);

private:
    using Lock = std::unique_lock<std::recursive_mutex>;

    void Queue(LogEntry&& entry);
    void PushLocked(LogEntry&& entry);
    void QueueLeftOutLocked();
    static size_t QueuedBytes(const LogEntry& entry);
    bool StartWriterLocked();
    void DrainLocked(Lock& lock);
    void StopLocked(Lock& lock);
    void WriterLoop();
    bool TakeBatch(std::deque<LogEntry>& batch, std::string& consoleFile, bool& failed);
    // The entry as its file shows it, behind `text`.
    static void AppendEntry(std::string& text, const LogEntry& entry);
    static bool WritesFile(std::string_view fileName);
    // The file's [LOGFILES] value in KB: 0 unset, -1 not written.
    static int32_t LimitOf(std::string_view fileName);
    void WriteBatch(const std::deque<LogEntry>& batch, const std::string& consoleFile);
    void AppendToFile(const std::string& fileName, const std::string& text);
    static void KeepNewest(CStdFile& file, const std::string& path, uint64_t size, const std::string& text,
                           uint64_t keepBytes);

    // Lines that follow one another closely are written in one wake of the
    // writer: waking it for every line cost a thread switch per request.
    static constexpr std::chrono::milliseconds kGatherTime{20};
    static constexpr size_t kGatherLines = 256;
    // Lines (their bytes and the entries' own) that may wait for the writer.
    // A writer held up by a slow disk or a flood must not grow the daemon
    // without end, nor leave a stop minutes of lines to write.
    static constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

    bool stopRequest_ = false;
    // The writer waits for a first line and must be woken for it; while it
    // gathers or writes, queued lines need no wake.
    bool writerIdle_ = false;
    // Threads waiting for the queue to run empty: the writer stops gathering.
    int drainers_ = 0;
    const int16_t trimDivisor_ = 10;
    bool writerRunning_ = false;
    // The writer holds lines taken from the queue that are not yet written.
    bool writing_ = false;
    std::deque<LogEntry> queue_;
    // When the line at the queue's front was queued: the batch that takes it
    // gathers until then plus kGatherTime.
    std::chrono::steady_clock::time_point firstWaiting_;
    size_t queuedBytes_ = 0;
    // The last sequence given, and the last the writer has written.
    uint64_t queued_ = 0;
    uint64_t writtenThrough_ = 0;
    // Lines left out because the queue was full, per file, not yet reported.
    std::map<std::string, uint64_t> leftOut_;
    // Recursive, so a listener may itself queue a line.
    std::recursive_mutex queueLock_;
    // Signalled whenever a line is queued, the queue runs empty, a stop is
    // requested or a writer ends.
    std::condition_variable_any changed_;
    std::vector<LogListener> listeners_;
    // listeners_.size(), readable without the queue lock.
    std::atomic<size_t> listenerCount_{0};
    std::string consoleFile_;
    std::thread writer_;
    // The writer thread's own: its files stay open while it runs.
    LogFileHandles files_;
    const std::string logFolder_;
};

// The process-wide writer, safe to use during start-up and at process exit:
// - It lives in storage that needs no dynamic initialisation. The first
//   LogFileLifetime (one per source file that includes this header, built
//   before that file's own static objects) builds it, so it exists before any
//   static object that can name it.
// - The last LogFileLifetime (destroyed after those static objects, and after
//   any function-local static made later) writes what is still queued and ends
//   the writer thread, replacing a dead one first. The object itself is never
//   destroyed: a thread that still logs while the process ends finds a valid
//   queue and lock (its line may then be lost, but nothing breaks).
// - The writer reads limits through CConfig, whose cache is never destroyed,
//   so writing the last lines needs nothing that is already gone.
extern CLogFile& g_LogFile;

struct LogFileLifetime {
    LogFileLifetime();
    ~LogFileLifetime();
    LogFileLifetime(const LogFileLifetime&) = delete;
    LogFileLifetime& operator=(const LogFileLifetime&) = delete;
};
static LogFileLifetime s_logFileLifetime;
