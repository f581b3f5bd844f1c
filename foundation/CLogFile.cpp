#include "foundation/CLogFile.h"

#include "foundation/CConfig.h"
#include "foundation/ConfigFollower.h"
#include "foundation/ConfigSection.h"
#include "foundation/CStdFile.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/ConsoleCharset.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr int32_t kDefaultLimitKb = 64;
// Where the lines that a full queue left out are counted.
const char* const kLeftOutFile = "Server.log";
// A trim moves the kept part of a file in pieces of this size.
constexpr uint32_t kTrimPiece = 64 * 1024;

// The length of a time prefix.
constexpr size_t kTimePrefixBytes = sizeof "Sun, 06.11.1994 08:49:37 : " - 1;

// "%a, %d.%m.%Y %H:%M:%S : " in local time, with English day names whatever
// the locale says.
std::string TimePrefix() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::time_t now = static_cast<std::time_t>(platform::WallSeconds());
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

// [LOGFILES] by file name, its values read as numbers once per change of the
// settings rather than for every line. The first line of a name answers, as
// the settings answer it. A handful of names, looked up for every line:
// StrEqualsNoCase passes over most of them on their length, and most callers
// spell a name as the settings do.
using LimitTable = std::vector<std::pair<std::string, int32_t>>;

LimitTable ReadLimits(ConfigStore& config) {
    const ConfigSection section(config, "LOGFILES");
    LimitTable limits;
    for (const auto& [name, value] : section.Entries())
        if (section.Find(name) == &value) limits.emplace_back(name, ConfigStore::LongValue(value));
    return limits;
}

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
        TakeLine(fileName, std::string(text), raw);
    } catch (...) {
        // Logging never fails to its caller; without memory the line is lost.
    }
}

void CLogFile::TakeLine(std::string_view fileName, std::string&& text, bool raw) {
    try {
        Queue(LogEntry{std::string(fileName), std::move(text), raw});
    } catch (...) {
        // As AddLine: the line is lost, the caller goes on.
    }
}

void CLogFile::Queue(LogEntry&& entry) {
    try {
        Lock lock(queueLock_);
        if (queuedBytes_ + QueuedBytes(entry) > kMaxQueuedBytes)
            ++leftOut_[entry.fileName];
        else
            PushLocked(std::move(entry));
        StartWriterLocked();
        if (writerIdle_ || queue_.size() >= kGatherLines) changed_.notify_all();
    } catch (...) {
        // Logging never fails to its caller; without memory the line is lost.
    }
}

void CLogFile::PushLocked(LogEntry&& entry) {
    if (queue_.empty()) firstWaiting_ = std::chrono::steady_clock::now();
    entry.sequence = ++queued_;
    queuedBytes_ += QueuedBytes(entry);
    queue_.push_back(std::move(entry));
}

size_t CLogFile::QueuedBytes(const LogEntry& entry) {
    return sizeof entry + entry.fileName.size() + entry.text.size();
}

// One line per file says how many of its lines a full queue left out. It
// goes behind the lines that were waiting then, where the lost ones belonged,
// and is queued whatever the bound says.
void CLogFile::QueueLeftOutLocked() {
    for (const auto& [fileName, count] : leftOut_) {
        PushLocked(LogEntry{kLeftOutFile,
                            "Log writer behind: " + std::to_string(count) + " lines for \"" + fileName + "\" left out",
                            false});
    }
    leftOut_.clear();
}

void CLogFile::AddLineInt(const char* fileName, const char* format, int32_t number) {
    AddLine(fileName, IntLine(format, number));
}

void CLogFile::AddLineText(const char* fileName, const char* format, const char* text) {
    AddLine(fileName, TextLine(format, text));
}

void CLogFile::AddLineIntText(const char* fileName, const char* format, int32_t number, const char* text) {
    AddLine(fileName, IntTextLine(format, number, text));
}

std::string CLogFile::IntLine(const char* format, int32_t number) {
    return FormatLine(Length(format) + 32, format, number);
}

std::string CLogFile::TextLine(const char* format, const char* text) {
    std::string value = OneLine(text);
    return FormatLine(Length(format) + value.size() + 32, format, value.c_str());
}

std::string CLogFile::IntTextLine(const char* format, int32_t number, const char* text) {
    std::string value = OneLine(text);
    return FormatLine(Length(format) + value.size() + 32, format, number, value.c_str());
}

void CLogFile::AddConnectionLine(const char* fileName, const char* text, const void* connection) {
    AddLine(fileName, FormatLine(Length(text) + 32, "%p:%s", connection, text != nullptr ? text : ""));
}

void CLogFile::AddListener(LogListenerCallback callback, void* user) {
    Lock lock(queueLock_);
    listeners_.push_back({user, callback});
    listenerCount_ = listeners_.size();
}

void CLogFile::RemoveListener(void* user) {
    Lock lock(queueLock_);
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const LogListener& l) { return l.user == user; });
    if (found != listeners_.end()) listeners_.erase(found);
    listenerCount_ = listeners_.size();
}

bool CLogFile::IsRecorded(const char* fileName) {
    if (listenerCount_ > 0 || WritesFile(fileName)) return true;
    // Only a file that is off asks the lock: the console's copy is printed whatever its limit.
    Lock lock(queueLock_);
    return consoleFile_ == fileName;
}

bool CLogFile::WritesFile(std::string_view fileName) { return LimitOf(fileName) != -1; }

// Asked for every line queued: [LOGFILES] is read once per change of the
// settings, and a thread in a run of worker steps is handed the section it
// had without a lock (ConfigFollower). Lives until the process ends: lines
// may be queued while other static objects are destroyed.
int32_t CLogFile::LimitOf(std::string_view fileName) {
    static auto* limits = new ConfigFollower<LimitTable>(ReadLimits);
    CConfig config;
    // Held while it is read: a newer table may replace it meanwhile.
    const auto table = limits->Current(config);
    for (const auto& [name, limit] : *table)
        if (StrEqualsNoCase(name, fileName)) return limit;
    return 0;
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

// Waits until the lines queued so far are written, or the queue is empty. A
// writer that ended on a failure with lines still queued is replaced, so the
// wait always ends; lines that other threads go on queuing don't hold it up.
void CLogFile::DrainLocked(Lock& lock) {
    QueueLeftOutLocked();
    const uint64_t mark = queued_;
    auto drained = [&] { return writtenThrough_ >= mark || (queue_.empty() && !writing_); };
    ++drainers_;
    changed_.notify_all();
    while (!drained()) {
        if (!StartWriterLocked()) break;
        changed_.wait(lock, [&] { return drained() || !writerRunning_; });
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
        std::deque<LogEntry> batch;
        std::string consoleFile;
        bool failed = false;
        while (!failed && TakeBatch(batch, consoleFile, failed)) {
            WriteBatch(batch, consoleFile);
            Lock lock(queueLock_);
            if (!batch.empty()) writtenThrough_ = std::max(writtenThrough_, batch.back().sequence);
            writing_ = false;
            changed_.notify_all();
        }
    } catch (...) {
        // The lines in hand are lost; what is still queued goes to the writer
        // that the next line, FlushAndStop or the destructor starts.
    }
    // A stopped writer holds no file: the next one may find them moved.
    files_.CloseAll();
    Lock lock(queueLock_);
    writing_ = false;
    writerRunning_ = false;
    changed_.notify_all();
}

// Waits for lines and takes all that are queued, showing each to the
// listeners; false on a stop request. The batch gathers until its first line
// has waited kGatherTime (after a batch: until the writer's next look),
// kGatherLines are queued or a drain or stop asks,
// whether the writer was idle or busy with the batch before: lines queued
// while it wrote are not taken a few at a time. A listener that fails ends
// the writer after the lines before it are written: the line in hand is lost,
// those behind it stay queued for the next writer.
bool CLogFile::TakeBatch(std::deque<LogEntry>& batch, std::string& consoleFile, bool& failed) {
    // After a batch the writer looks again kGatherTime on, unwoken: lines
    // that keep coming (a paced client's) are then taken a batch per look,
    // and queuing them wakes no thread. A look that finds none goes idle.
    const bool looksAgain = !batch.empty();
    batch.clear();
    Lock lock(queueLock_);
    auto asked = [&] { return stopRequest_ || drainers_ > 0 || queue_.size() >= kGatherLines; };
    const bool looked = looksAgain && queue_.empty() && !stopRequest_;
    if (looked) changed_.wait_for(lock, kGatherTime, asked);
    if (queue_.empty() && !stopRequest_) {
        writerIdle_ = true;
        changed_.wait(lock, [&] { return stopRequest_ || !queue_.empty(); });
        writerIdle_ = false;
        changed_.wait_until(lock, firstWaiting_ + kGatherTime, asked);
    } else if (!looked) {
        changed_.wait_until(lock, firstWaiting_ + kGatherTime, asked);
    }
    if (stopRequest_) return false;
    QueueLeftOutLocked();
    // The whole queue changes hands at once: the lock is held no longer for
    // a long batch.
    batch.swap(queue_);
    queuedBytes_ = 0;
    writing_ = true;
    consoleFile = consoleFile_;
    for (size_t k = 0; k < batch.size(); ++k) {
        try {
            // By index: a listener may register or remove listeners, or queue a line.
            for (size_t i = 0; i < listeners_.size(); ++i)
                listeners_[i].callback(listeners_[i].user, batch[k].text.c_str());
        } catch (...) {
            if (queue_.empty()) firstWaiting_ = std::chrono::steady_clock::now();
            for (size_t j = batch.size(); j-- > k + 1;) {
                queuedBytes_ += QueuedBytes(batch[j]);
                queue_.push_front(std::move(batch[j]));
            }
            batch.resize(k);
            failed = true;
            break;
        }
    }
    return true;
}

void CLogFile::AppendEntry(std::string& text, const LogEntry& entry) {
    if (!entry.raw) text += TimePrefix();
    text += entry.text;
    if (entry.text.find('\n') == std::string::npos) text += "\r\n";
}

// The lines of one file go out in one write, in the order they were queued:
// seeking and trimming once per file and batch rather than per line, with the
// file kept open between batches, keeps a busy server's access log from
// costing more than its answers.
void CLogFile::WriteBatch(const std::deque<LogEntry>& batch, const std::string& consoleFile) {
    std::vector<bool> done(batch.size(), false);
    // One buffer for every file of the batch, big enough for all its lines
    // with their time prefixes and line ends.
    size_t batchBytes = 0;
    for (const LogEntry& entry : batch) batchBytes += entry.text.size() + kTimePrefixBytes + 2;
    std::string text;
    text.reserve(batchBytes);
    for (size_t first = 0; first < batch.size(); ++first) {
        if (done[first]) continue;
        const std::string& fileName = batch[first].fileName;
        const bool toConsole = !consoleFile.empty() && fileName == consoleFile;
        text.clear();
        for (size_t i = first; i < batch.size(); ++i) {
            if (done[i] || batch[i].fileName != fileName) continue;
            done[i] = true;
            const size_t lineStart = text.size();
            AppendEntry(text, batch[i]);
            if (toConsole) {
                std::string shown = platform::ToConsoleText(std::string_view(text).substr(lineStart));
                std::fwrite(shown.data(), 1, shown.size(), stdout);
                std::fflush(stdout);
            }
        }
        AppendToFile(fileName, text);
    }
}

void CLogFile::AppendToFile(const std::string& fileName, const std::string& text) {
    int32_t limitKb = LimitOf(fileName);
    if (limitKb == 0) limitKb = kDefaultLimitKb;
    // Every file keeps its limit, the traces of debug mode too: they grow
    // with what clients send, before any login.
    if (limitKb == -1) return;

    std::string path = logFolder_ + fileName;
    CStdFile* open = files_.Open(path);
    if (open == nullptr) return;
    CStdFile& file = *open;
    file.Seek(0, win::FILE_END);
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(file.GetPosition(), 0));
    // The kilobytes are unsigned 32-bit on purpose: a limit below -1 means
    // "practically never". The bytes are counted in 64 bits, or a limit of
    // 4 GB or more would wrap to a few bytes and cut the log to nothing.
    const uint64_t limitBytes = uint64_t{static_cast<uint32_t>(limitKb)} * 1024u;
    if (size + text.size() <= limitBytes) {
        file.Write(text.data(), static_cast<int32_t>(text.size()));
        return;
    }
    // A file that the text takes past its limit ends a tenth of the limit
    // below it: the next lines don't cut it again at once.
    KeepNewest(file, path, size, text, limitBytes - limitBytes / static_cast<uint64_t>(trimDivisor_));
}

namespace {

// The first line start at or after `from` in the file (read through
// `reader`, `size` bytes) followed by `text`; their whole length when none.
uint64_t FirstLineStart(CStdFile& reader, uint64_t size, const std::string& text, uint64_t from, char* piece) {
    // A line starts where the byte before it ends one.
    uint64_t at = from - 1;
    if (at < size) {
        reader.Seek(static_cast<int64_t>(at), win::FILE_BEGIN);
        while (at < size) {
            reader.Read(piece, kTrimPiece);
            const uint32_t count = reader.GetReadCount();
            if (count == 0) break;
            if (const void* end = std::memchr(piece, '\n', count))
                return at + static_cast<uint64_t>(static_cast<const char*>(end) - piece) + 1;
            at += count;
        }
        at = size;
    }
    const size_t end = text.find('\n', static_cast<size_t>(at - size));
    return end == std::string::npos ? size + text.size() : size + end + 1;
}

} // namespace

// Rewrites the file with the newest part of the file and the text together,
// at most `keepBytes` of them, starting at a line start; nothing is kept when
// no line starts there. The kept part moves to the front in large pieces and
// nothing waits, so however far a flood takes a file past its limit, one trim
// brings it back.
void CLogFile::KeepNewest(CStdFile& file, const std::string& path, uint64_t size, const std::string& text,
                          uint64_t keepBytes) {
    CStdFile reader(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_WRITE);
    if (!reader.IsOpen()) {
        // The text is not lost; the next write that finds a reader trims.
        file.Write(text.data(), static_cast<int32_t>(text.size()));
        return;
    }
    const auto piece = std::make_unique_for_overwrite<char[]>(kTrimPiece);
    const uint64_t total = size + text.size();
    const uint64_t start = FirstLineStart(reader, size, text, total - keepBytes, piece.get());
    file.Seek(0, win::FILE_BEGIN);
    if (start < size) {
        reader.Seek(static_cast<int64_t>(start), win::FILE_BEGIN);
        for (uint64_t left = size - start; left > 0;) {
            reader.Read(piece.get(), static_cast<uint32_t>(std::min<uint64_t>(left, kTrimPiece)));
            const uint32_t count = reader.GetReadCount();
            if (count == 0 || !file.Write(piece.get(), static_cast<int32_t>(count))) break;
            left -= count;
        }
    }
    const size_t fromText = start > size ? static_cast<size_t>(start - size) : 0;
    file.Write(text.data() + fromText, static_cast<int32_t>(text.size() - fromText));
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
