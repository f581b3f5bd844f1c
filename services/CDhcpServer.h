#pragma once
// The DHCP server of one adapter: addresses and network settings for the
// machines of its network (RFC 2131, options of RFC 2132). All adapters share
// one lease list, kept in "Dhcp.adb".
//
// A socket bound to a unicast address never sees a broadcast DISCOVER, so the
// service listens on 0.0.0.0 at its port, tied to the adapter's interface;
// the servers of several adapters share the port that way.
#include "foundation/DhcpLeaseTimes.h"
#include "foundation/DhcpRangeEntry.h"
#include "server/CServerFunktion.h"
#include "services/DhcpLeaseList.h"
#include "services/DhcpRequest.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CDhcpServer : public CServerFunktion {
public:
    static constexpr const char* kLeaseFile = "Dhcp.adb";
    static constexpr int32_t kDefaultLeaseTime = DhcpLeaseTimes::kDefaultLeaseTime;
    static constexpr size_t kMaxRequest = 1024;
    // Datagrams one step reads and answers together, with one disk sync.
    static constexpr size_t kDatagramsPerStep = 32;

    CDhcpServer(uint32_t address, uint16_t port);
    ~CDhcpServer() override;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;

    static bool ParseRequest(const uint8_t* datagram, size_t length, DhcpRequest& request);
    // True when the client gets an answer; the address is in chosenAddress.
    bool ChooseAddress(const std::string& adapter, DhcpRequest& request);
    // The reply in `reply` (548 bytes); its length before padding in `length`.
    bool BuildReply(uint8_t* reply, const DhcpRequest& request, size_t& length) const;
    // Writes the options at `area` (room for `capacity` bytes); answers their length.
    size_t BuildOptions(uint8_t* area, size_t capacity, const DhcpRequest& request, bool agreement) const;

    // These two run with the lease lock held (by ChooseAddress).
    void RenewLease(DhcpLease& lease, DhcpRequest& request);
    bool AddLease(const DhcpRequest& request);
    static bool LeasedToAnother(const std::string& address, const DhcpRequest& request);
    static bool HoldsItsOwn(const DhcpLease& lease, const DhcpRangeEntry* fixed, const std::vector<DhcpRangeEntry>& entries);
    static bool LeaseFits(const DhcpLease& lease, const DhcpRangeEntry* fixed, const std::vector<DhcpRangeEntry>& entries,
                          const std::set<uint32_t>& reserved, const DhcpRequest& request);
    static bool IsFixedFor(const DhcpRangeEntry& entry, const DhcpRequest& request);
    static const DhcpRangeEntry* FixedEntryOf(const std::vector<DhcpRangeEntry>& entries, const DhcpRequest& request);
    // The address a REQUEST is for: its requested address, else the one a
    // renewing client names in ciaddr; none for a DISCOVER or INFORM.
    static std::optional<std::string> AddressAsked(const DhcpRequest& request);
    bool RemoveLease(const DhcpRequest& request);
    static bool LoadLeases();

    // Whether a type 3 item's text names this hardware address: the raw bytes
    // up to the first zero, or hexadecimal pairs separated by ':' or '-'.
    static bool HardwareMatches(const std::string& text, const DhcpRequest& request);

    // The process-wide lease list (for tests and the lease operations).
    static DhcpLeaseList& Leases();

private:
    struct Datagram {
        uint8_t bytes[kMaxRequest];
        size_t length = 0;
        std::string sender;
    };

    void OpenSocket();
    // The datagrams waiting now; a read error after them is left in `error`.
    std::vector<Datagram> TakeDatagrams(std::exception_ptr& error);
    // Answers true when the request gets a reply.
    bool Handle(DhcpRequest& request);
    void ReadAdapterSettings(const std::string& adapter, DhcpRequest& request) const;
    // A free address of a range, outside the reserved and fixed ones.
    bool ChooseNewAddress(const std::vector<DhcpRangeEntry>& ranges, const std::set<uint32_t>& reserved,
                          DhcpRequest& request) const;
    // Says in "Server.log", once until an address is free again, why a
    // client gets no address: the range gives none, or all of it is leased.
    void NoteNoFreeAddress(const std::vector<DhcpRangeEntry>& ranges, const std::set<uint32_t>& reserved,
                           const DhcpRequest& request);
    // At start: a range that gives nothing is named at once.
    void NoteNothingToGive();
    // DHCPDnsServer, else a DNS server of this program in the client's subnet.
    std::optional<uint32_t> ChooseDnsServer(const DhcpRequest& request) const;
    void SendReply(const DhcpRequest& request, const std::string& sender);

    uint32_t m_Address;
    uint16_t m_Port;
    std::string m_AddressText;
    std::string m_Interface;
    // A line about the missing addresses stands in "Server.log" since the
    // last address this server found free.
    std::atomic<bool> m_ShortageNoted{false};

    static int s_Instances; // changed on the start-up thread only
};
