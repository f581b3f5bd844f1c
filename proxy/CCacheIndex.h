#pragma once
// The index of the proxy cache folder: one record per cache file (name,
// last use, size) in the B-tree file "Cache.idx" of the folder. The
// registry value "CIndex" is 1 while the file is open: a run that ended
// without closing it leaves 1, and the next one throws the file away and
// marks the index `created`, so the cache manager rebuilds it from the
// folder. Every operation holds the index's lock; library failures are
// logged to "Server.log", naming the file, and answered false.
#include "btree/Btree.h"
#include "platform/RegistryStore.h"
#include "proxy/CIndexData.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

class CCacheIndex {
public:
    static constexpr const char* kFileName = "Cache.idx";
    static constexpr const char* kRegistryValue = "CIndex";

    // The folder of [PROXYSERVER] CacheDir; no index without the key.
    CCacheIndex();
    // The given folder (none: no index) and registry store.
    CCacheIndex(std::optional<std::string> cacheDir, platform::RegistryStore registry);
    virtual ~CCacheIndex();
    CCacheIndex(const CCacheIndex&) = delete;
    CCacheIndex& operator=(const CCacheIndex&) = delete;

    // The names a cache file may have: eight hex digits, a dot, 1 to 99.
    static bool IsCacheFileName(const std::string& name);

    bool AddEntry(const std::string& name, uint32_t size);
    // Marks the file used now; a size of 0 keeps the stored size. The change
    // of size comes back in `change`.
    bool UpdateEntry(const std::string& name, int64_t& change, uint32_t size);
    // The size the record held comes back in `removedSize` when asked.
    bool RemoveEntry(const std::string& name, uint32_t* removedSize = nullptr);
    // A record for every cache file of the folder.
    bool RebuildIndex();
    int64_t GetCacheSize();
    // The least recently used file.
    bool GetOldestFile(std::string& name, uint32_t& size);

    bool failed = false;
    bool created = false;

private:
    // The index file, "Cache.idx" in the cache folder; empty without one.
    std::string Path() const;
    void LogLibraryFailure(const char* text) const;
    void Open();
    // Runs an operation under the lock; a library failure is logged (its
    // text, else `unknown`) and answered with `onFailure`.
    template <class Result, class Operation>
    Result Guarded(const char* unknown, Result onFailure, Operation operation);

    std::optional<std::string> m_CacheDir;
    platform::RegistryStore m_Registry;
    // The records by last use (time, name), made by one walk of the tree at
    // the first search for the oldest file and kept in step with every
    // change after it: each eviction costs a look-up, not a walk.
    void KnowAge(const CIndexData& record);
    void ForgetAge(const CIndexData& record);
    std::set<std::pair<uint32_t, std::string>> m_ByAge;
    bool m_AgesKnown = false;

    btree::Btree<CIndexData> m_Tree;
    std::mutex m_Lock;
};
