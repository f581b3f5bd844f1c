#pragma once
// The proxy's disk cache: one object shared by every proxy service. For a
// cacheable GET it makes an entry and finds the key's file in
// [PROXYSERVER] CacheDir ("%08x.N": the key's hash and a collision number;
// content: the key, CR LF, the origin's response as received). The proxy
// revalidates a cached copy with If-Modified-Since, serves it on the
// origin's 304, and otherwise the response is written to a temporary file
// that replaces the key's file only once whole. "Cache Thread" keeps the
// folder under MaxCacheSize, deleting the least recently used files.
// Lock order: this object's lock before the index's.
#include "proxy/ProxyCacheEntry.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CCacheIndex;
class CHttpHeader;

class CProxyCache {
public:
    static constexpr int kMaxCollisions = 99;
    static constexpr size_t kMaxHeadBytes = 65536;

    struct Settings {
        bool useCache = false;
        bool hasCacheDir = false;
        std::string cacheDir;
        uint64_t maxFileBytes = 0;
        uint64_t minFileBytes = 0;
        // MaxCacheSize in bytes; 0 = no limit.
        uint64_t maxCacheBytes = 0;
        // Settings from [PROXYSERVER].
        static Settings FromConfig();
    };

    // The shared object, made by its first user; the last Release frees it.
    static CProxyCache* Acquire();
    static void Release();

    CProxyCache(const Settings& settings, std::unique_ptr<CCacheIndex> index);
    ~CProxyCache();
    CProxyCache(const CProxyCache&) = delete;
    CProxyCache& operator=(const CProxyCache&) = delete;

    // An entry for a cacheable request, or null.
    ProxyCacheEntry* Lookup(CHttpHeader& header);
    bool IsBusy(const ProxyCacheEntry* entry) const { return entry && entry->busyWith; }
    // True when a waiting entry may go on (no other entry writes its file).
    bool Recheck(ProxyCacheEntry* entry);
    // A new If-Modified-Since value for the request (in: the client's, empty
    // when none); true when it must replace the request's.
    bool PrepareConditionalRequest(ProxyCacheEntry* entry, std::string& value);
    // True when the cached copy is to be served instead of the origin's answer.
    bool SetResponseHeader(ProxyCacheEntry* entry, int32_t status, const std::string& head);
    // Response bytes as received; false when the entry was completed or
    // abandoned (and `entry` nulled).
    bool Store(ProxyCacheEntry*& entry, const char* bytes, size_t count);
    // The next piece of the cached response; `done` at its end.
    bool ReadCached(ProxyCacheEntry* entry, char* buffer, size_t& length, bool& done);
    // The response ended normally: a whole new copy takes the key's name.
    bool Complete(ProxyCacheEntry*& entry);
    // The response did not end normally: a new copy is thrown away, the old one kept.
    bool Abandon(ProxyCacheEntry*& entry);

    bool GetCachedDate(ProxyCacheEntry* entry, time_t& time, std::string& text);
    static bool ParseHttpDate(const std::string& text, time_t& time, int64_t* length = nullptr);
    // False when no file holds the key; `filePath` is then the one to write
    // (empty when every collision number is taken).
    bool FindCacheFile(ProxyCacheEntry* entry, const std::string& key);
    static uint32_t HashUrl(const std::string& key);
    // Host (lower case, ":port" unless 80), path, path info and "?query".
    static std::string CacheKey(CHttpHeader& header);

    bool IsEnabled() const { return m_Enabled; }
    const std::string& CacheDir() const { return m_Settings.cacheDir; }
    size_t OpenEntries();

private:
    // The origin's answer may be kept and handed to other users.
    static bool Storable(const ProxyCacheEntry& entry, const std::string& head);
    void Run();
    void RunGuarded();
    // Deletes the least recently used file; false when none is found.
    bool EvictOldest(int64_t& total);
    bool HasOpenEntryFor(const std::string& path);
    void QueueChange(int64_t change);
    // The open entry writing a new copy of the file, or null (under the lock).
    ProxyCacheEntry* WriterOf(uint32_t hash, const std::string& path) const;
    // Makes the entry the file's only writer; false when another writes it.
    // Readers of the file's current copy are no obstacle: a new copy
    // replaces the name only once whole, and a reader keeps the copy it found.
    bool ClaimWriting(ProxyCacheEntry& entry);
    void Unlist(ProxyCacheEntry* entry);
    bool Listed(ProxyCacheEntry* entry);
    // Deletes a file, 3 tries 10 ms apart.
    static bool DeleteFile(const std::string& path);
    void RemoveStaleTemporaries();
    // Throws the key's file away with its record (a new copy was refused).
    void DropOldCopy(ProxyCacheEntry& entry);
    void Free(ProxyCacheEntry*& entry);

    Settings m_Settings;
    std::unique_ptr<CCacheIndex> m_Index;
    std::atomic<bool> m_Enabled{false};
    std::atomic<bool> m_Stop{true};
    std::thread m_Thread;
    std::mutex m_Lock;
    std::list<ProxyCacheEntry*> m_Open;
    std::vector<int64_t> m_SizeChanges;
    // The file the thread is deleting: no entry is made for it meanwhile.
    std::string m_Evicting;
};
