/*
 * Keeps the record of each cache file in a B-tree on disk, and beside it an in-memory set ordered
 * by last use that finds the next file to evict. The constructor opens or creates the tree, and
 * the operations then run through one guard that takes the lock and turns thrown library texts
 * into a log line and a failure answer. The age set stays empty until the first search for the
 * oldest file; from then on adding, updating and removing change tree and set together under the
 * same lock. A rebuild drops the set, so that the next search walks the tree again.
 */
#include "proxy/CCacheIndex.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "platform/Clocks.h"
#include "platform/FileSystemNames.h"
#include "server/CServer.h"

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <filesystem>

namespace {

uint32_t Now() { return static_cast<uint32_t>(platform::WallSeconds()); }

// Proxy requests reach the index: a broken one would write a line for each.
void LogText(const std::string& text) { CServer::LogRepeatedFailure("CCacheIndex", text); }

// Without the key there is no folder, the tree is never opened, and the guarded operations answer
// their failure value.
std::optional<std::string> ConfiguredCacheDir() {
    std::string folder;
    if (!CConfig().GetValue("PROXYSERVER", "CacheDir", folder)) return std::nullopt;
    return platform::SettingPath(folder);
}

} // namespace

CCacheIndex::CCacheIndex() : CCacheIndex(ConfiguredCacheDir(), platform::RegistryStore()) {}

CCacheIndex::CCacheIndex(std::optional<std::string> cacheDir, platform::RegistryStore registry)
    : m_CacheDir(std::move(cacheDir)), m_Registry(std::move(registry)) {
    if (m_CacheDir) Open();
}

std::string CCacheIndex::Path() const { return m_CacheDir ? *m_CacheDir + "/" + kFileName : std::string(); }

// The library's text says what went wrong ("File corrupted"), not with which
// file: the line names it.
void CCacheIndex::LogLibraryFailure(const char* text) const {
    LogText(std::string(text) + ": \"" + Path() + "\"");
}

void CCacheIndex::Open() {
    const std::string path = Path();
    // Left open by the last run: its pages and headers may disagree.
    std::error_code ignored;
    // A missing registry value counts as 0, so an index file found on a first run is kept. Once
    // the file is removed, the opening below has to create a new one.
    if (m_Registry.GetDword(kRegistryValue).value_or(0) == 1) std::filesystem::remove(path, ignored);
    // Marked open before the tree's first write, so a crash from here on is seen.
    m_Registry.SetDword(kRegistryValue, 1);
    try {
        // A plain false leads to a new tree here; a file the library rejects with a thrown text
        // takes the catch branch instead.
        if (!m_Tree.Open(path, 0)) {
            created = m_Tree.Create(path);
            failed = !created;
        }
    } catch (const char* text) {
        LogLibraryFailure(text);
        failed = true;
        // A file that can't be read is replaced by an empty one, rebuilt from the folder.
        try {
            created = m_Tree.Create(path);
            failed = !created;
        } catch (const char* again) {
            LogLibraryFailure(again);
        }
    } catch (...) {
        LogText("Unbekannter Fehler beim öffnen eines Cache-Index");
        failed = true;
    }
}

CCacheIndex::~CCacheIndex() {
    {
        std::lock_guard lock(m_Lock);
        try {
            // Flushed and fsynced before the clean close is recorded.
            m_Tree.Close();
            // Reached only when Close did not throw. After a throw the value stays 1, and the next
            // run discards the file.
            if (m_CacheDir) m_Registry.SetDword(kRegistryValue, 0);
        } catch (const char* text) {
            LogLibraryFailure(text);
        } catch (...) {
        }
    }
}

// "0a1b2c3d.7" passes; "0A1B2C3D.7" fails for its capitals, "0a1b2c3d.100" for its length and
// "0a1b2c3d.0" for its number.
bool CCacheIndex::IsCacheFileName(const std::string& name) {
    if (name.size() < 10 || name.size() > 11 || name[8] != '.') return false;
    // The casts matter: the ctype functions are undefined for negative char values, which bytes
    // above 127 can be.
    for (size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    for (size_t i = 9; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return name.substr(9) != "0" && name.substr(9) != "00";
}

template <class Result, class Operation>
Result CCacheIndex::Guarded(const char* unknown, Result onFailure, Operation operation) {
    // The mutex is not recursive, so an operation passed in must not call another method that
    // locks.
    std::lock_guard lock(m_Lock);
    try {
        // A tree that is not open gives the failure answer without a log line.
        if (!m_Tree.IsOpen()) return onFailure;
        return operation();
    } catch (const char* text) {
        LogLibraryFailure(text);
    } catch (...) {
        LogText(unknown);
    }
    return onFailure;
}

bool CCacheIndex::AddEntry(const std::string& name, uint32_t size) {
    if (!IsCacheFileName(name)) return false;
    return Guarded("Unbekannter Fehler beim Hinzufügen eines Cache-Index", false, [&] {
        const CIndexData record(name, Now(), size);
        const int answer = m_Tree.Insert(record);
        if (answer != 1) LogText(CLogFile::IntLine("Fehler %i beim Hinzufügen eines Cache-Index.", answer));
        // Noted only after the tree took the record, so a refused insert leaves no age entry
        // behind.
        if (answer == 1) KnowAge(record);
        return answer == 1;
    });
}

bool CCacheIndex::UpdateEntry(const std::string& name, int64_t& change, uint32_t size) {
    // Cleared first, so a failed update reports no change of size.
    change = 0;
    return Guarded("Unbekannter Fehler beim Update des Cache-Index", false, [&] {
        // Looked up by name; the find fills in the stored time and size, both needed below.
        CIndexData record(name, 0, 0);
        const bool found = m_Tree.Find(record) == 1;
        const uint32_t stored = found ? record.size : 0;
        const CIndexData used(name, Now(), size ? size : stored);
        if (!found || !m_Tree.Update(used)) {
            LogText("Error updating the cache index.");
            return false;
        }
        // The old entry must go before the new one is added. For two uses within the same second
        // both keys are equal, and the reverse order would erase the entry just made.
        ForgetAge(record);
        KnowAge(used);
        // Widened to 64 bits so that shrinking gives a negative number: 1000 stored and 300 now
        // gives -700.
        change = size ? static_cast<int64_t>(size) - static_cast<int64_t>(stored) : 0;
        return true;
    });
}

bool CCacheIndex::RemoveEntry(const std::string& name, uint32_t* removedSize) {
    return Guarded("Unbekannter Fehler beim löschen eines Cache-Index", false, [&] {
        // Read before removal, because the age entry is found by the old time and the caller may
        // want the old size.
        CIndexData record(name, 0, 0);
        const bool found = m_Tree.Find(record) == 1;
        if (!found || m_Tree.Remove(record) != 1) {
            LogText("Fehler beim löschen eines Cache-Index.");
            return false;
        }
        ForgetAge(record);
        if (removedSize) *removedSize = record.size;
        return true;
    });
}

bool CCacheIndex::RebuildIndex() {
    std::lock_guard lock(m_Lock);
    created = false;
    // The next search for the oldest file walks the new records.
    m_ByAge.clear();
    m_AgesKnown = false;
    if (!m_CacheDir) return false;
    try {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(*m_CacheDir, error)) {
            const std::string name = entry.path().filename().string();
            // Only the cache's own files: "Cache.idx", temporaries and
            // anything foreign never become a record (nor a delete path).
            if (!IsCacheFileName(name)) continue;
            struct stat info {};
            // A file that vanished since it was listed is skipped, not treated as a failure.
            if (::stat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            // The record holds 32 bits; a file of 4 GiB and 10 bytes would otherwise be entered as
            // 10 bytes.
            if (info.st_size > UINT32_MAX) continue;
            // The modification time stands in for the last use, which the folder does not tell.
            if (m_Tree.Insert(CIndexData(name, static_cast<uint32_t>(info.st_mtime), static_cast<uint32_t>(info.st_size))) != 1) {
                LogText("Error adding cache index.");
                failed = true;
                return false;
            }
        }
        return true;
    } catch (const char* text) {
        LogLibraryFailure(text);
    } catch (...) {
        LogText("Error adding cache index.");
    }
    failed = true;
    return false;
}

// Walks the whole tree under the lock, so the cost grows with the number of records. An answer of
// 0 can mean an empty index or a failure.
int64_t CCacheIndex::GetCacheSize() {
    return Guarded("Unbekannter Fehler beim ermitteln der Cachegrösse.", int64_t{0}, [&] {
        int64_t total = 0;
        m_Tree.First();
        while (const CIndexData* record = m_Tree.Next()) total += record->size;
        return total;
    });
}

void CCacheIndex::KnowAge(const CIndexData& record) {
    // Before the first walk nothing is noted, as that walk will find this record in the tree.
    if (m_AgesKnown) m_ByAge.emplace(record.time, record.Name());
}

// Needs the time the entry was noted with; erasing an absent key does nothing.
void CCacheIndex::ForgetAge(const CIndexData& record) { m_ByAge.erase({record.time, record.Name()}); }

bool CCacheIndex::GetOldestFile(std::string& name, uint32_t& size) {
    return Guarded("Unbekannter Fehler beim ermitteln der ältesten Datei.", false, [&] {
        if (!m_AgesKnown) {
            m_Tree.First();
            while (const CIndexData* record = m_Tree.Next()) m_ByAge.emplace(record->time, record->Name());
            // Set after the complete walk, so one broken off by an exception is repeated at the
            // next call.
            m_AgesKnown = true;
        }
        while (!m_ByAge.empty()) {
            // The set sorts by time, then name, so its first entry is the oldest. The record is
            // left in place: until it is removed or updated, further calls name the same file.
            CIndexData record(m_ByAge.begin()->second, 0, 0);
            if (m_Tree.Find(record) == 1) {
                name = record.Name();
                size = record.size;
                return true;
            }
            // Gone from the tree by a way that did not tell: no longer a candidate.
            m_ByAge.erase(m_ByAge.begin());
        }
        return false;
    });
}
