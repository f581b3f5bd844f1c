#pragma once
// The addresses the DHCP server has handed out, shared by every adapter's
// server and kept in "Dhcp.adb". A change is one line appended to the file;
// Flush brings it to disk before the client hears of it, one sync for the
// lines of every step waiting then. A later line of a client stands for its
// earlier ones, and a line "- <hardware>" ends its lease. Now and then, and
// at loading, the file is written anew with just the leases that hold; after
// an append that failed (a full disk may have taken part of its line), the
// next change writes it anew too, so no line is ever glued to a cut one.
#include "platform/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct DhcpLease {
    std::string address;
    std::string hostName;
    int32_t hardwareLength = 0;
    uint8_t hardware[16] = {};
    int64_t leaseEnd = 0; // seconds since 1970: the end told to the client
    int64_t expiry = 0;   // after it the lease is dropped

    bool SameClient(int32_t length, const uint8_t* bytes) const;
};

class DhcpLeaseList {
public:
    // The last second of the year 2100: a lease said to expire later is none
    // this server wrote; the server keeps the times it gives within it.
    static constexpr int64_t kLatestExpiry = 4133980799;

    explicit DhcpLeaseList(std::string fileName) : m_FileName(std::move(fileName)) {}

    // Every operation below but Flush expects the lock to be held.
    std::mutex& Lock() { return m_Lock; }

    // Brings every line written so far to disk; called without the lock.
    // Steps that call it while a sync runs share the next one.
    bool Flush();

    // Drops expired leases (the file's lines of them are skipped at
    // loading), then finds the client's lease.
    DhcpLease* Find(int32_t hardwareLength, const uint8_t* hardware, int64_t now);
    // The first address from `first` to `last` (host order, both included)
    // that is no lease's and not in `alsoTaken`.
    std::optional<uint32_t> FirstFree(uint32_t first, uint32_t last, const std::set<uint32_t>& alsoTaken) const;
    // Appends the lease and writes its line; false when it can't be written.
    bool Add(const DhcpLease& lease);
    // Records a lease of the list whose times were changed.
    bool Update(const DhcpLease& lease);
    // The client's lease goes; false when it had none or the file can't be written.
    bool Remove(int32_t hardwareLength, const uint8_t* hardware);
    // The file anew with the leases of the list, replaced in one step.
    bool Save();
    // Empties the list and reads the file's unexpired leases, then writes
    // the file anew.
    bool Load(int64_t now);
    const std::vector<DhcpLease>& Leases() const { return m_Leases; }

    // One line of the file, and one read back: false for a line to skip,
    // one with anything but digits in a number or expiring after 2100.
    static std::string FormatLine(const DhcpLease& lease);
    static bool ParseLine(const std::string& line, DhcpLease& lease);
    // The line that ends a client's lease.
    static std::string FormatRemoval(int32_t hardwareLength, const uint8_t* hardware);

    // Lines appended since the file was last written anew: once they
    // outnumber the leases (and this floor), the file is written anew.
    static constexpr size_t kMinAppendsBeforeRewrite = 64;

private:
    bool Record(const std::string& line);
    bool Append(const std::string& line);
    bool OpenForAppending();
    // Lines up to this count are on disk (a rewrite counts as a sync).
    void MarkDurable(uint64_t written);
    // Applies line `number` of the file to the list being loaded.
    void LoadLine(const std::string& line, size_t number, std::map<std::string, size_t>& byClient);
    // One "Server.log" line for a line of the file that is left out.
    void LogUnreadable(const std::string& line, size_t number) const;
    // Counts the lease's address in or out of m_Taken.
    void Index(const DhcpLease& lease, int change);

    std::string m_FileName;
    std::mutex m_Lock;
    std::vector<DhcpLease> m_Leases;
    // The leases' addresses (host order) and how many leases have each: the
    // search for a free address steps through numbers, not texts.
    std::map<uint32_t, int> m_Taken;
    size_t m_Appended = 0;

    platform::UniqueFd m_File; // the file as appended to, until written anew
    uint64_t m_Written = 0;    // lines written since the start
    std::mutex m_SyncLock;     // one sync at a time; taken before m_Lock
    std::atomic<uint64_t> m_Durable{0};
};
