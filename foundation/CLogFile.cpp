#include "foundation/CLogFile.h"

#include "foundation/CConfig.h"
#include "foundation/CStdFile.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace {

constexpr int32_t kDefaultLimitKb = 64;
constexpr uint32_t kTrimChunk = 4096;

// "Debug.log" (exactly so) and the protocol traces are never cut.
bool IsUnlimited(const std::string& fileName) {
    return fileName == "Debug.log" || fileName.find("Raw.log") != std::string::npos;
}

// "%a, %d.%m.%Y %H:%M:%S : " in local time, with English day names whatever
// the locale says.
std::string TimePrefix() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[80];
    std::snprintf(prefix, sizeof prefix, "%s, %02d.%02d.%04d %02d:%02d:%02d : ", kDays[local.tm_wday % 7],
                  local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return prefix;
}

// printf into at most `capacity` bytes (the terminator included); longer
// results are cut.
std::string FormatLine(size_t capacity, const char* format, ...) {
    std::string out(capacity, '\0');
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out.data(), capacity, format != nullptr ? format : "", args);
    va_end(args);
    out.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), capacity - 1));
    return out;
}

// A value from outside (a client's name, a server reply) goes into one line.
std::string OneLine(const char* text) {
    std::string out = text != nullptr ? text : "";
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

size_t Length(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

} // namespace

CLogFile::CLogFile(std::string baseFolder) : logFolder_(std::move(baseFolder) + "Logfiles/") {}

CLogFile::~CLogFile() {
    Lock lock(queueLock_);
    DrainLocked(lock);
    StopLocked(lock);
    listeners_.clear();
}

void CLogFile::AddLine(std::string_view fileName, std::string_view text, bool raw) {
    try {
        LogEntry entry{std::string(fileName), std::string(text), raw};
        Lock lock(queueLock_);
        queue_.push_back(std::move(entry));
        StartWriterLocked();
        if (writerIdle_ || queue_.size() >= kGatherLines) changed_.notify_all();
    } catch (...) {
        // Logging never fails to its caller; without memory the line is lost.
    }
}

void CLogFile::AddLineInt(const char* fileName, const char* format, int32_t number) {
    AddLine(fileName, FormatLine(Length(format) + 32, format, number));
}

void CLogFile::AddLineText(const char* fileName, const char* format, const char* text) {
    std::string value = OneLine(text);
    AddLine(fileName, FormatLine(Length(format) + value.size() + 32, format, value.c_str()));
}

void CLogFile::AddLineIntText(const char* fileName, const char* format, int32_t number, const char* text) {
    std::string value = OneLine(text);
    AddLine(fileName, FormatLine(Length(format) + value.size() + 32, format, number, value.c_str()));
}

void CLogFile::AddConnectionLine(const char* fileName, const char* text, const void* connection) {
    AddLine(fileName, FormatLine(Length(text) + 32, "%p:%s", connection, text != nullptr ? text : ""));
}

void CLogFile::AddListener(LogListenerCallback callback, void* user) {
    Lock lock(queueLock_);
    listeners_.push_back({user, callback});
}

void CLogFile::RemoveListener(void* user) {
    Lock lock(queueLock_);
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const LogListener& l) { return l.user == user; });
    if (found != listeners_.end()) listeners_.erase(found);
}

void CLogFile::FlushAndStop() {
    Lock lock(queueLock_);
    DrainLocked(lock);
    StopLocked(lock);
}

void CLogFile::StartWriterThread() {
    Lock lock(queueLock_);
    StartWriterLocked();
}

void CLogFile::SetConsoleCopy(std::string fileName) {
    Lock lock(queueLock_);
    consoleFile_ = std::move(fileName);
}

// Under the queue lock. False when no thread could be started.
bool CLogFile::StartWriterLocked() {
    if (writerRunning_) return true;
    // A writer that has ended only has its return left (it dropped the
    // running flag under this lock), so joining it here is immediate.
    if (writer_.joinable()) writer_.join();
    stopRequest_ = false;
    try {
        writer_ = std::thread(&CLogFile::WriterLoop, this);
    } catch (...) {
        return false;
    }
    writerRunning_ = true;
    return true;
}

// Waits until the queue is empty. A writer that ended on a failure with lines
// still queued is replaced, so the wait always ends.
void CLogFile::DrainLocked(Lock& lock) {
    ++drainers_;
    changed_.notify_all();
    while (!queue_.empty()) {
        if (!StartWriterLocked()) break;
        changed_.wait(lock, [&] { return queue_.empty() || !writerRunning_; });
    }
    --drainers_;
}

// A line that another thread queues while this waits may start a new writer
// before this wakes; that one is told to stop too, so the wait always ends.
// What it queued stays for the next writer.
void CLogFile::StopLocked(Lock& lock) {
    while (writerRunning_) {
        stopRequest_ = true;
        changed_.notify_all();
        changed_.wait(lock);
    }
    if (writer_.joinable()) writer_.join();
}

void CLogFile::WriterLoop() {
    try {
        LogEntry entry;
        bool toConsole = false;
        while (TakeNext(entry, toConsole)) WriteEntry(entry, toConsole);
    } catch (...) {
        // The line in hand is lost; what is still queued goes to the writer
        // that the next line, FlushAndStop or the destructor starts.
    }
    Lock lock(queueLock_);
    writerRunning_ = false;
    changed_.notify_all();
}

// Waits for the next line and shows it to the listeners; false on a stop request.
bool CLogFile::TakeNext(LogEntry& entry, bool& toConsole) {
    Lock lock(queueLock_);
    if (queue_.empty() && !stopRequest_) {
        writerIdle_ = true;
        changed_.wait(lock, [&] { return stopRequest_ || !queue_.empty(); });
        writerIdle_ = false;
        changed_.wait_for(lock, kGatherTime,
                          [&] { return stopRequest_ || drainers_ > 0 || queue_.size() >= kGatherLines; });
    }
    if (stopRequest_) return false;
    entry = std::move(queue_.front());
    queue_.pop_front();
    toConsole = !consoleFile_.empty() && entry.fileName == consoleFile_;
    if (queue_.empty()) changed_.notify_all();
    // By index: a listener may register or remove listeners.
    for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i].callback(listeners_[i].user, entry.text.c_str());
    return true;
}

void CLogFile::WriteEntry(const LogEntry& entry, bool toConsole) const {
    std::string line = entry.raw ? std::string() : TimePrefix();
    line += entry.text;
    if (entry.text.find('\n') == std::string::npos) line += "\r\n";
    if (toConsole) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    int32_t limitKb = CConfig().GetLong("LOGFILES", entry.fileName.c_str());
    if (limitKb == 0) limitKb = kDefaultLimitKb;
    bool unlimited = IsUnlimited(entry.fileName);
    if (!unlimited && limitKb == -1) return;

    std::string path = logFolder_ + entry.fileName;
    CStdFile file(path, win::OPEN_ALWAYS, win::GENERIC_WRITE, win::FILE_SHARE_READ);
    if (!file.IsOpen()) return;
    file.Seek(0, win::FILE_END);
    file.Write(line.data(), static_cast<int32_t>(line.size()));
    // Unsigned 32-bit on purpose: a limit below -1 means "practically never".
    if (!unlimited) TrimIfOver(file, path, static_cast<uint32_t>(limitKb) * 1024u);
}

// Drops the oldest part of a file over its limit: everything up to and
// including the first line end at or after a tenth of the limit, so the file
// stays cut at a line end.
void CLogFile::TrimIfOver(CStdFile& file, const std::string& path, uint32_t limitBytes) const {
    file.Seek(0, win::FILE_END);
    if (file.GetPosition() <= static_cast<int64_t>(limitBytes)) return;
    file.Seek(0, win::FILE_BEGIN);
    CStdFile reader(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_WRITE);
    if (!reader.IsOpen()) return;
    reader.Seek(limitBytes / static_cast<uint32_t>(trimDivisor_), win::FILE_BEGIN);
    char chunk[kTrimChunk];
    reader.ReadLine(chunk, sizeof chunk);
    while (!reader.IsEof()) {
        reader.Read(chunk, sizeof chunk);
        file.Write(chunk, static_cast<int32_t>(reader.GetReadCount()));
        // A large trim must not hog the disk.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    file.SetEndOfFile();
}

// The reference is a constant address, so it is valid before any dynamic
// initialisation; the object is built in place by the first LogFileLifetime.
namespace {

union LogFileStorage {
    constexpr LogFileStorage() {}
    ~LogFileStorage() {}
    CLogFile object;
};

LogFileStorage g_logFileStorage;
int g_lifetimeCount = 0;

} // namespace

CLogFile& g_LogFile = g_logFileStorage.object;

LogFileLifetime::LogFileLifetime() {
    if (g_lifetimeCount++ == 0) new (&g_logFileStorage.object) CLogFile();
}

LogFileLifetime::~LogFileLifetime() {
    if (--g_lifetimeCount == 0) g_LogFile.FlushAndStop();
}
