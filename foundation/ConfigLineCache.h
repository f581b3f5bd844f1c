#pragma once
// The lines of one settings file ("Ixta.ini", "Settings.ini") held for the whole
// process, reloaded whenever the file is written or replaced (its stamp moves).
// A file that does not read whole, or is missing (ConfigFileRefusal), is not
// taken: the cache goes on answering from its last whole reading and refuses
// every change until the file reads whole again; before any whole reading it
// answers nothing.
// A reading takes the file's stamp before it reads: a change made while or
// after it reads moves the stamp away from the one remembered, and a stamp
// so recent that a write in the same clock tick could leave it as it is
// has the file looked at again (platform::StampMayMissAWrite).
// A run of worker steps looks at the stamp once: a request consults the
// settings several times over a few steps, and a change made meanwhile is
// seen by the connection's next run (a run ends when the connection waits,
// and after a handful of steps). That look is the status cache's
// (WatchedStatusCache): while the status the last look was given is still
// the one the cache would give, a run takes it as looked at.
// Lookups are linear scans; nothing is trimmed: blanks belong to keys and values.
//
// Every access runs under the cache's own lock but Generation's answer within a
// run whose look found the file unchanged (read without it); file loads and saves also hold
// the named mutex of the file (lock order: own lock first, then the mutex), which
// serialises them with other processes and other caches of the same file.
// A read-change-write (a form, a set from the command line) holds both for
// its whole length as an edit (ConfigEdit): it reads the file afresh, and no
// other writer's save can come between its changes and its save.
#include "foundation/ConfigFileRefusal.h"
#include "foundation/ConfigTextCheck.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "platform/WatchedStatusCache.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What tells the stores apart.
struct ConfigFilePolicy {
    const char* defaultFileName;
    const char* mutexName;
    bool enciphered; // read FE FE FE FE + cipher text, and always save that way
};

// A stored file's text as the store reads it.
struct StoredConfigText {
    std::string text; // deciphered when the file was enciphered
    bool enciphered = false;
    ConfigTextCheck check; // a text that is not whole is never loaded
};

// One reading of a settings file: its text, or why it gave none, both from
// that same reading, and the file's stamp from before it.
struct ConfigFileReading {
    std::optional<StoredConfigText> stored;     // nothing when the file gave no text
    std::optional<ConfigFileRefusal> whyNoText; // Missing, Empty or Unreadable, when it gave none
    std::optional<platform::FileStamp> stamp;   // nothing while it is missing
};

// What became of a write of the file.
enum class ConfigFileWrite { Written, Missing, Failed };

class ConfigLineCache {
public:
    explicit ConfigLineCache(const ConfigFilePolicy& policy);
    ConfigLineCache(const ConfigLineCache&) = delete;
    ConfigLineCache& operator=(const ConfigLineCache&) = delete;

    std::string FileName() const;
    // Another file: what was cached belongs to the old one and is dropped.
    void SetFileName(std::string name);

    bool GetValue(const char* section, const char* key, std::string& out);
    // The key lines of the section, as key and value, in the file's order;
    // none when the section or the file is missing.
    std::vector<std::pair<std::string, std::string>> GetEntries(const char* section);
    // Moves on whenever what the cache answers may change (a load, a change,
    // another file); 0 while nothing read whole answers. It looks at the file as
    // a read does, so a value built from the settings at one number is still
    // what they say while the number stays. Asked again within the run that
    // looked at the file, it is one read of a number: every request asks it
    // for each value it takes from the settings.
    uint64_t Generation();
    bool SetValue(const char* section, const char* key, const std::string& value);
    bool DeleteValue(const char* section, const char* key);
    // Writes the lines as the file; false, nothing written, when they are
    // not the file's whole reading, the lock is not taken, or the write
    // fails. A file missing at the moment of the write is then refused as
    // Missing (Refusal), as a reading that finds it missing is.
    bool SaveFile();
    bool LoadFile();
    bool HasFileChanged();
    void RememberFileTime();

    // Holds the cache's lock and the file's named mutex until the matching
    // EndEdit and reloads the file; false (nothing held) when the mutex can't
    // be taken. A file that can't be read, or does not read whole, leaves
    // the cache empty, so that every change of the edit fails. Edits nest within one thread; changes
    // left unsaved at the end are dropped from the cache.
    bool BeginEdit();
    void EndEdit();

    // Why the file, as the last look found it, is not taken; nothing while
    // it reads whole.
    std::optional<ConfigFileRefusal> Refusal() const;
    // What the cache answers from, as the file's lines (CR LF each), after
    // a look at the file as a read makes; nothing before a whole reading.
    std::optional<std::string> AnsweredText();
    // While the file is refused, `text` (another cache's last whole reading
    // of the same file, AnsweredText) is what this one answers from; it
    // still saves nothing until the file reads whole. False when the file
    // is taken.
    bool TakeOthersReading(const std::string& text);
    // Told once for each state of the file that is refused (missing among
    // them), once when it reads whole again, and when a file that
    // changed after the first reading was saved by an older version (no
    // length line; the start notes the first reading itself). `text` is
    // what to log. Called under the cache's lock: it must not read the
    // settings.
    void SetReport(std::function<void(const std::string& text)> report);

    // The file's text, deciphered when the policy says so, and whether it
    // reads whole; or why it gave none. Callers hold the named mutex.
    ConfigFileReading ReadFile(const std::string& fileName) const;
    // Replaces the file with `text` (enciphered when the policy says so)
    // without ever leaving a cut file; Failed for an empty text. The file
    // the name stands for is written, through symbolic links, and only if
    // it is there at the moment of the write: one moved away meanwhile (an
    // editor's replace) is not written at all, and is Missing. Callers hold
    // the named mutex.
    ConfigFileWrite WriteFile(std::string text, const std::string& fileName) const;

private:
    using Lines = std::vector<std::string>;

    bool LoadLocked();
    // Keeps the lines read last and tells of `refusal` once per state of the file.
    void Refuse(ConfigFileRefusal refusal, const std::optional<platform::FileStamp>& stamp);
    void Report(const std::string& text) const;
    // The lines read whole now answer, and the file is looked at again once
    // its stamp moves from `stamp`; true when they answer otherwise.
    bool TakeLines(const std::vector<std::string>& lines, const std::optional<platform::FileStamp>& stamp);
    void RememberStamp(const std::optional<platform::FileStamp>& stamp);
    bool HasFileChangedLocked() const;
    // The file is as the last look found it, told without a look: within
    // the run that looked, or while the status that look was given is
    // still the one the status cache keeps.
    bool UnchangedWithoutLook(uint64_t run) const;
    void SetUnchangedMark(const platform::WatchedStatusCache::KeptMark& mark) const;
    void RememberFileTimeLocked();
    bool ReadAgainForRecentStamp() const;
    bool IsStale() const;
    bool EnsureLoadedForRead();
    bool EnsureLoadedForWrite();
    bool Editing() const;
    bool HoldFile(std::optional<platform::NamedMutex>& fileLock) const;
    void ForgetLines();
    // The cached lines now answer otherwise.
    void MarkChanged();
    std::string SavedText() const;

    Lines::iterator FindSection(std::string_view name);
    Lines::iterator SectionEnd(Lines::iterator sectionLine);
    Lines::iterator FindKey(Lines::iterator sectionLine, std::string_view key);

    const ConfigFilePolicy policy_;
    // Recursive: an edit holds it while the operations it calls take it again.
    mutable std::recursive_mutex lock_;
    std::string fileName_;
    // fileName_ as the file system spells it, looked at every run.
    std::string nativeFileName_;
    Lines lines_;
    bool unsaved_ = false; // lines changed since the last load or save
    // The file as the last look found it is not taken; lines_ are the last whole reading.
    std::optional<ConfigFileRefusal> refusal_;
    std::function<void(const std::string&)> report_;
    // The refused state last told: what was wrong and the file's stamp then.
    struct ToldState {
        ConfigFileRefusal::Cause cause;
        std::optional<platform::FileStamp> stamp;
        bool operator==(const ToldState&) const = default;
    };
    std::optional<ToldState> told_;
    int editDepth_ = 0;
    std::optional<platform::NamedMutex> editLock_;
    std::optional<platform::FileStamp> rememberedStamp_;
    // rememberedStamp_ is too recent to show that the file stays as read.
    bool stampMayMissAWrite_ = false;
    uint64_t stampRun_ = 0; // the run of steps that took rememberedStamp_
    // Starts at 1: 0 stands for a file that can't be read.
    uint64_t generation_ = 1;
    // The run of steps that last found the file unchanged; 0 none.
    mutable std::atomic<uint64_t> unchangedInRun_{0};
    // What Generation last answered, until the lines change; 0 none. While
    // the file is known unchanged (UnchangedWithoutLook) it is the answer,
    // read without the lock: only a run's own thread ever stores that run's
    // number.
    std::atomic<uint64_t> answered_{0};
    // The kept status with which a look last found the file unchanged; not
    // kept after any other finding. Written under the lock, read without it:
    // the sequence is odd while it is written and moves with each writing.
    mutable std::atomic<uint64_t> markSequence_{0};
    mutable std::atomic<bool> markKept_{false};
    mutable std::atomic<uint64_t> markChanges_{0};
    mutable std::atomic<int64_t> markAt_{0};
};
