#pragma once
// The addresses the DHCP server has handed out, shared by every adapter's
// server and kept in "Dhcp.adb" (rewritten whole after every change).
#include <cstdint>
#include <ctime>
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
    explicit DhcpLeaseList(std::string fileName) : m_FileName(std::move(fileName)) {}

    // Every operation below expects the lock to be held.
    std::mutex& Lock() { return m_Lock; }

    // Drops expired leases (rewriting the file), then finds the client's lease.
    DhcpLease* Find(int32_t hardwareLength, const uint8_t* hardware, int64_t now);
    std::set<std::string> TakenAddresses() const;
    // Appends the lease and rewrites the file; false when it can't be written.
    bool Add(const DhcpLease& lease);
    // The client's first lease goes; false when it had none or the file can't be written.
    bool Remove(int32_t hardwareLength, const uint8_t* hardware);
    // The file anew, replaced in one step.
    bool Save() const;
    // Empties the list and reads the file's unexpired leases.
    bool Load(int64_t now);
    const std::vector<DhcpLease>& Leases() const { return m_Leases; }

    // One line of the file, and one read back (false for a line to skip).
    static std::string FormatLine(const DhcpLease& lease);
    static bool ParseLine(const std::string& line, DhcpLease& lease);

private:
    std::string m_FileName;
    std::mutex m_Lock;
    std::vector<DhcpLease> m_Leases;
};
