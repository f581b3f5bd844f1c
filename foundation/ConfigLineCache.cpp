#include "foundation/ConfigLineCache.h"

#include "foundation/CCrypt.h"
#include "foundation/ConfigLines.h"
#include "foundation/SettingValues.h"
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "platform/WinConstants.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Cause = ConfigFileRefusal::Cause;

// Posted text must never add a line, a section or a key of its own, nor
// hide one (FlawOfName). A control byte is refused in values too: besides
// the line breaks no page stores one, and one typed by mistake (ESC, DEL)
// would change what the value means without being seen.
bool IsPlainName(std::string_view name) { return FlawOfName(name) == NameFlaw::None; }

// Exactly '[' + name + ']': a blank before or after makes it name nothing.
bool NamesSection(std::string_view line, std::string_view name) {
    return line.size() == name.size() + 2 && line.front() == '[' && line.back() == ']' &&
           StrEqualsNoCase(line.substr(1, name.size()), name);
}

std::string_view SectionName(std::string_view line) {
    return line.size() < 2 ? std::string_view() : line.substr(1, line.size() - 2);
}

struct RawReading {
    std::optional<std::string> text; // nothing when it could not be read
    int error = 0;                   // why not
    std::optional<platform::FileStamp> stamp;
};

// The stamp is taken first: what changes the file after it, also while the
// text is read, leaves the file with another stamp.
RawReading ReadWholeFile(const std::string& path) {
    RawReading reading;
    reading.stamp = platform::StampOf(path);
    // Non-blocking, so that a FIFO in its place can't hang the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reading.error = errno;
        return reading;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        reading.error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return reading;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reading.error = errno;
            ::close(fd);
            return reading;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    reading.text = std::move(text);
    return reading;
}

} // namespace

ConfigLineCache::ConfigLineCache(const ConfigFilePolicy& policy)
    : policy_(policy), fileName_(policy.defaultFileName), nativeFileName_(platform::NativePath(fileName_)) {}

std::string ConfigLineCache::FileName() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return fileName_;
}

void ConfigLineCache::SetFileName(std::string name) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (name == fileName_) return;
    fileName_ = std::move(name);
    nativeFileName_ = platform::NativePath(fileName_);
    told_.reset();
    ForgetLines();
}

// ---- file side -------------------------------------------------------------

ConfigFileReading ConfigLineCache::ReadFile(const std::string& fileName) const {
    RawReading raw = ReadWholeFile(fileName);
    ConfigFileReading reading;
    reading.stamp = raw.stamp;
    if (!raw.text) {
        const bool missing = raw.error == ENOENT || raw.error == ENOTDIR;
        reading.whyNoText = missing ? ConfigFileRefusal{Cause::Missing, ConfigTextCheck{}, 0}
                                    : ConfigFileRefusal{Cause::Unreadable, ConfigTextCheck{}, raw.error};
        return reading;
    }
    std::string& text = *raw.text;
    if (text.empty()) {
        reading.whyNoText = ConfigFileRefusal{Cause::Empty, ConfigTextCheck{}, 0};
        return reading;
    }
    StoredConfigText stored;
    if (policy_.enciphered)
        if (auto check = DecipherConfigFile(text)) {
            stored.enciphered = true;
            stored.check = *check;
        }
    stored.text = std::move(text);
    reading.stored = std::move(stored);
    return reading;
}

ConfigFileWrite ConfigLineCache::WriteFile(std::string text, const std::string& fileName) const {
    if (text.empty()) return ConfigFileWrite::Failed;
    if (policy_.enciphered) {
        CCrypt().Encrypt(text.data(), text.size());
        text.insert(0, kCipherMarker);
    }
    uint32_t winError = 0;
    if (platform::ReplaceExistingFileContents(fileName, text, winError)) return ConfigFileWrite::Written;
    const bool missing = winError == win::ERROR_FILE_NOT_FOUND || winError == win::ERROR_PATH_NOT_FOUND;
    return missing ? ConfigFileWrite::Missing : ConfigFileWrite::Failed;
}

bool ConfigLineCache::LoadFile() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return LoadLocked();
}

bool ConfigLineCache::LoadLocked() {
    std::optional<platform::NamedMutex> fileLock;
    if (!HoldFile(fileLock)) return false;
    // A text read up to its damage, or deciphered with the wrong key, would
    // be taken for the whole file, and the next save would keep only that.
    const ConfigFileReading reading = ReadFile(nativeFileName_);
    if (!reading.stored) {
        Refuse(*reading.whyNoText, reading.stamp);
        return false;
    }
    const StoredConfigText& stored = *reading.stored;
    if (!stored.check.Whole()) {
        Refuse({Cause::NotWhole, stored.check, 0}, reading.stamp);
        return false;
    }
    const bool wasRefused = refusal_.has_value();
    // The start notes the file it reads first (CheckSettingsFile); a later
    // reading is a file that changed under the running daemon.
    const bool readBefore = !lines_.empty();
    Lines lines;
    for (const ConfigLine& line : ReadConfigLines(stored.text)) lines.emplace_back(line.text);
    const bool changed = TakeLines(lines, reading.stamp);
    if (wasRefused) Report(ConfigFileReadAgainText(platform::AbsolutePath(fileName_), !readBefore));
    if (stored.check.unmarked && readBefore && changed) Report(ConfigFileUnmarkedText(platform::AbsolutePath(fileName_)));
    return true;
}

bool ConfigLineCache::TakeLines(const Lines& lines, const std::optional<platform::FileStamp>& stamp) {
    // A file read again as it was (its stamp was too recent to tell) changes
    // no answer: what was built from the lines stays.
    const bool changed = lines != lines_;
    if (changed) {
        lines_ = lines;
        MarkChanged();
    }
    unsaved_ = false;
    refusal_.reset();
    told_.reset();
    RememberStamp(stamp);
    return changed;
}

void ConfigLineCache::Refuse(ConfigFileRefusal refusal, const std::optional<platform::FileStamp>& stamp) {
    refusal_ = std::move(refusal);
    // Looked at again once the file changes, not at every read.
    RememberStamp(stamp);
    // An edit reads the file afresh: the same state is not told again.
    const ToldState state{refusal_->cause, stamp};
    if (told_ == state) return;
    told_ = state;
    using Then = ConfigFileRefusal::Then;
    Report(refusal_->Text(platform::AbsolutePath(fileName_), lines_.empty() ? Then::NothingRead : Then::KeepsLast));
}

void ConfigLineCache::Report(const std::string& text) const {
    if (report_) report_(text);
}

void ConfigLineCache::SetReport(std::function<void(const std::string& text)> report) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    report_ = std::move(report);
}

std::optional<ConfigFileRefusal> ConfigLineCache::Refusal() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return refusal_;
}

std::optional<std::string> ConfigLineCache::AnsweredText() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!EnsureLoadedForRead()) return std::nullopt;
    std::string text;
    for (const auto& line : lines_) text += line + "\r\n";
    return text;
}

bool ConfigLineCache::TakeOthersReading(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    EnsureLoadedForRead();
    if (!refusal_ || Editing()) return false;
    Lines lines;
    for (const ConfigLine& line : ReadConfigLines(text)) lines.emplace_back(line.text);
    if (lines != lines_) {
        lines_ = std::move(lines);
        MarkChanged();
    }
    return true;
}

std::string ConfigLineCache::SavedText() const {
    std::string text;
    for (const auto& line : lines_) {
        if (IsSectionLine(line)) text += "\r\n";
        text += line;
        text += "\r\n";
    }
    // What only the store writes says where it ends, so that a copy cut
    // short is told from it (ConfigTextCheck).
    if (policy_.enciphered && !text.empty()) text.insert(0, ConfigLengthLine(text.size()));
    return text;
}

bool ConfigLineCache::SaveFile() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Never over a file that was not read whole: what it holds beyond the lines read would be lost.
    if (refusal_) return false;
    std::optional<platform::NamedMutex> fileLock;
    if (!HoldFile(fileLock)) return false;
    switch (WriteFile(SavedText(), nativeFileName_)) {
    case ConfigFileWrite::Written: break;
    case ConfigFileWrite::Missing:
        // Moved away meanwhile, nothing written: told as a reading that found it missing is.
        Refuse({Cause::Missing, ConfigTextCheck{}, 0}, std::nullopt);
        return false;
    case ConfigFileWrite::Failed: return false;
    }
    unsaved_ = false;
    RememberFileTimeLocked();
    return true;
}

bool ConfigLineCache::HasFileChanged() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return HasFileChangedLocked();
}

bool ConfigLineCache::HasFileChangedLocked() const {
    const uint64_t run = StepActivity::CurrentRun();
    if (UnchangedWithoutLook(run)) return false;
    platform::WatchedStatusCache::KeptMark mark;
    const auto stamp = platform::StampOf(nativeFileName_, run, &mark);
    const bool changed = stamp != rememberedStamp_;
    unchangedInRun_ = changed ? 0 : run;
    // A stamp that may have missed a write keeps no mark: the next run looks.
    SetUnchangedMark(changed || stampMayMissAWrite_ ? platform::WatchedStatusCache::KeptMark{} : mark);
    return changed;
}

// A look in a run takes the status the cache keeps for the file while
// StillKept holds: such a look would find what the marked one found.
bool ConfigLineCache::UnchangedWithoutLook(uint64_t run) const {
    if (run == 0) return false;
    if (run == unchangedInRun_) return true;
    const uint64_t sequence = markSequence_.load(std::memory_order_acquire);
    if (sequence % 2 != 0) return false;
    platform::WatchedStatusCache::KeptMark mark;
    mark.kept = markKept_.load(std::memory_order_relaxed);
    mark.changes = markChanges_.load(std::memory_order_relaxed);
    mark.at = platform::WatchedStatusCache::Clock::time_point(
        platform::WatchedStatusCache::Clock::duration(markAt_.load(std::memory_order_relaxed)));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (markSequence_.load(std::memory_order_relaxed) != sequence) return false;
    return platform::WatchedStatusCache::Get().StillKept(mark, run);
}

void ConfigLineCache::SetUnchangedMark(const platform::WatchedStatusCache::KeptMark& mark) const {
    const uint64_t sequence = markSequence_.load(std::memory_order_relaxed);
    markSequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    markKept_.store(mark.kept, std::memory_order_relaxed);
    markChanges_.store(mark.changes, std::memory_order_relaxed);
    markAt_.store(mark.at.time_since_epoch().count(), std::memory_order_relaxed);
    markSequence_.store(sequence + 2, std::memory_order_release);
}

// The caller vouches that the file as it is now is what the cache holds.
void ConfigLineCache::RememberFileTime() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    RememberFileTimeLocked();
    stampMayMissAWrite_ = false;
}

void ConfigLineCache::RememberFileTimeLocked() { RememberStamp(platform::StampOf(nativeFileName_)); }

void ConfigLineCache::RememberStamp(const std::optional<platform::FileStamp>& stamp) {
    rememberedStamp_ = stamp;
    stampMayMissAWrite_ = stamp && platform::StampMayMissAWrite(*stamp);
    stampRun_ = StepActivity::CurrentRun();
    unchangedInRun_ = stampRun_;
    SetUnchangedMark({});
}

// Once per run, or at every look outside runs, until a reading's stamp is
// old enough to show what a write would have changed. Such a reading is no
// sign of a change: it drops no change made since the last load.
bool ConfigLineCache::ReadAgainForRecentStamp() const {
    const uint64_t run = StepActivity::CurrentRun();
    return stampMayMissAWrite_ && !unsaved_ && (run == 0 || run != stampRun_);
}

// Within an edit nobody else writes the file: what the edit loaded, with its
// changes, is the file's state, and no freshness test may drop those changes.
// A refused file is looked at again only when it changes.
bool ConfigLineCache::IsStale() const {
    return (lines_.empty() && !refusal_) || (!Editing() && (HasFileChangedLocked() || ReadAgainForRecentStamp()));
}

// Reads need at least one line; a refused file (also a missing one) answers
// from the lines read whole last.
bool ConfigLineCache::EnsureLoadedForRead() {
    if (IsStale() && !LoadLocked() && !refusal_) return false;
    return !lines_.empty();
}

// Writes accept a file that loaded without any line, never a refused one.
bool ConfigLineCache::EnsureLoadedForWrite() {
    if (IsStale() && !LoadLocked()) return false;
    return !refusal_;
}

// ---- edits -----------------------------------------------------------------

bool ConfigLineCache::BeginEdit() {
    lock_.lock();
    if (Editing()) {
        ++editDepth_;
        return true;
    }
    if (!editLock_.emplace(policy_.mutexName).Lock()) {
        editLock_.reset();
        lock_.unlock();
        return false;
    }
    editDepth_ = 1;
    // Always read afresh: a stamp can miss a change, and what another
    // process saved before the lock was taken is what this edit changes.
    // A refused file keeps the lines read last, and the edit changes nothing.
    if (!LoadLocked() && !refusal_) ForgetLines();
    return true;
}

void ConfigLineCache::EndEdit() {
    if (--editDepth_ == 0) {
        editLock_.reset();
        // Changes the edit did not save are not the file's: the next use
        // reads the file again instead of showing them.
        if (unsaved_) ForgetLines();
    }
    lock_.unlock();
}

bool ConfigLineCache::Editing() const { return editDepth_ > 0; }

// The named mutex of the file for one load or save, unless an edit holds it.
bool ConfigLineCache::HoldFile(std::optional<platform::NamedMutex>& fileLock) const {
    return Editing() || fileLock.emplace(policy_.mutexName).Lock();
}

void ConfigLineCache::ForgetLines() {
    lines_.clear();
    MarkChanged();
    unsaved_ = false;
    refusal_.reset();
    rememberedStamp_.reset();
    stampMayMissAWrite_ = false;
    unchangedInRun_ = 0;
    SetUnchangedMark({});
}

// ---- lines -----------------------------------------------------------------

ConfigLineCache::Lines::iterator ConfigLineCache::FindSection(std::string_view name) {
    return std::find_if(lines_.begin(), lines_.end(), [&](const std::string& line) { return NamesSection(line, name); });
}

ConfigLineCache::Lines::iterator ConfigLineCache::SectionEnd(Lines::iterator sectionLine) {
    return std::find_if(std::next(sectionLine), lines_.end(), [](const std::string& line) { return IsSectionLine(line); });
}

ConfigLineCache::Lines::iterator ConfigLineCache::FindKey(Lines::iterator sectionLine, std::string_view key) {
    auto end = SectionEnd(sectionLine);
    auto found = std::find_if(std::next(sectionLine), end, [&](const std::string& line) {
        auto lineKey = KeyOf(line);
        return lineKey && StrEqualsNoCase(*lineKey, key);
    });
    return found == end ? lines_.end() : found;
}

bool ConfigLineCache::GetValue(const char* section, const char* key, std::string& out) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!EnsureLoadedForRead()) return false;

    std::string joined;
    bool any = false;
    auto add = [&](std::string_view item) {
        if (any) joined += ',';
        joined += item;
        any = true;
    };
    if (!section) {
        for (const auto& line : lines_)
            if (IsSectionLine(line)) add(SectionName(line));
    } else {
        auto sectionLine = FindSection(section);
        if (sectionLine == lines_.end()) return false;
        if (!key) {
            for (auto it = std::next(sectionLine), end = SectionEnd(sectionLine); it != end; ++it)
                if (auto lineKey = KeyOf(*it)) add(*lineKey);
        } else {
            auto keyLine = FindKey(sectionLine, key);
            if (keyLine == lines_.end()) return false;
            out = keyLine->substr(keyLine->find('=') + 1);
            return true;
        }
    }
    if (any) out = std::move(joined);
    return any;
}

std::vector<std::pair<std::string, std::string>> ConfigLineCache::GetEntries(const char* section) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!section || !EnsureLoadedForRead()) return entries;
    const auto sectionLine = FindSection(section);
    if (sectionLine == lines_.end()) return entries;
    for (auto it = std::next(sectionLine), end = SectionEnd(sectionLine); it != end; ++it)
        if (auto key = KeyOf(*it)) entries.emplace_back(*key, it->substr(key->size() + 1));
    return entries;
}

void ConfigLineCache::MarkChanged() {
    ++generation_;
    answered_ = 0;
}

// While a look at the file would find it unchanged (HasFileChangedLocked),
// what was answered since the lines last changed is still the answer. Any
// change of the lines, and any look that finds the file changed, ends that:
// the lock is then taken. The answer is read after the look: a reload
// clears it before a later look can pass again, so a look that passes never
// meets an answer from before the reload.
uint64_t ConfigLineCache::Generation() {
    const uint64_t run = StepActivity::CurrentRun();
    if (UnchangedWithoutLook(run))
        if (const uint64_t answer = answered_.load(std::memory_order_acquire); answer != 0) return answer;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const uint64_t answer = EnsureLoadedForRead() ? generation_ : 0;
    answered_ = answer;
    return answer;
}

bool ConfigLineCache::SetValue(const char* section, const char* key, const std::string& value) {
    if (!section || !*section || !key || !*key) return false;
    if (!IsPlainName(section) || !IsPlainName(key) || HasControlByte(value)) return false;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!EnsureLoadedForWrite()) return false;

    std::string line = std::string(key) + "=" + value;
    unsaved_ = true;
    MarkChanged();
    auto sectionLine = FindSection(section);
    if (sectionLine == lines_.end()) {
        lines_.push_back("[" + std::string(section) + "]");
        lines_.push_back(std::move(line));
        return true;
    }
    auto keyLine = FindKey(sectionLine, key);
    if (keyLine != lines_.end())
        *keyLine = std::move(line);
    else
        lines_.insert(SectionEnd(sectionLine), std::move(line));
    return true;
}

bool ConfigLineCache::DeleteValue(const char* section, const char* key) {
    if (!section || !*section) return false;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!EnsureLoadedForWrite()) return false;

    auto sectionLine = FindSection(section);
    if (sectionLine == lines_.end()) return false;
    unsaved_ = true;
    MarkChanged();
    if (!key) {
        lines_.erase(sectionLine, SectionEnd(sectionLine));
        return true;
    }
    auto keyLine = FindKey(sectionLine, key);
    if (keyLine == lines_.end()) return false;
    lines_.erase(keyLine);
    return true;
}
