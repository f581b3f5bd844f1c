/*
 * Answers DHCP clients on one network adapter, with a lease list shared by the servers of all
 * adapters. HandleConnection reads a batch of datagrams, parses each into a DhcpRequest, and lets
 * Handle pick an address and change the leases; the lease file is then flushed once, and only
 * after that are the replies built and sent. The request carries the state between these stages:
 * ChooseAddress fills in the settings and chosenAddress, and BuildReply compares that address with
 * the one the client asked for to decide between ACK and NAK. Requests search and change the list
 * under its own lock.
 */
#include "services/CDhcpServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "platform/NetworkInterfaces.h"
#include "platform/SocketErrors.h"
#include "platform/WinsockConstants.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/ProcessGlobals.h"
#include "server/ServerClock.h"
#include "services/DnsServerAddressList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

int CDhcpServer::s_Instances = 0;

namespace {

enum Option : uint8_t {
    kPad = 0,
    kSubnetMask = 1,
    kRouter = 3,
    kDnsServers = 6,
    kHostName = 12,
    kDomainName = 15,
    kBroadcast = 28,
    kRequestedAddress = 50,
    kLeaseTime = 51,
    kOverload = 52,
    kMessageType = 53,
    kServerIdentifier = 54,
    kParameterList = 55,
    kEnd = 255,
};

constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
constexpr size_t kSnameOffset = 44;
constexpr size_t kSnameSize = 64;
constexpr size_t kFileOffset = 108;
constexpr size_t kFileSize = 128;
// The fixed header ends where the file field does, at 108 + 128 = 236; a shorter datagram lacks
// part of it and is dropped.
constexpr size_t kMinimumRequest = 236;
const char* const kBroadcastAll = "255.255.255.255";
const char* const kServerLog = "Server.log";

uint32_t Read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

void Write32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

std::string AddressText(const uint8_t* p) {
    uint32_t address;
    // Copied bytewise since p may be unaligned; the value stays in network byte order, which
    // FormatIPv4 takes.
    std::memcpy(&address, p, 4);
    return platform::FormatIPv4(address);
}

// The client's hardware address as hexadecimal pairs, "02:00:00:00:00:01".
std::string HardwareText(const DhcpRequest& request) {
    std::string text;
    char pair[4];
    for (int i = 0; i < request.hlen; ++i) {
        std::snprintf(pair, sizeof pair, "%s%02x", i ? ":" : "", request.chaddr[i]);
        text += pair;
    }
    return text;
}

std::string ConfigText(CConfig& config, const std::string& section, const char* key) {
    std::string value;
    config.GetValue(section.c_str(), key, value);
    return value;
}

// One options area; false when an option runs past its end.
bool ParseOptionArea(const uint8_t* d, size_t begin, size_t end, DhcpRequest& request, int& overload) {
    // Walks the code, length and value of each option. An option that appears twice leaves its
    // last usable value, except the overload, where the first counts. Reaching the end of the area
    // without an end mark is accepted too.
    size_t pos = begin;
    while (pos < end) {
        const uint8_t code = d[pos];
        if (code == kPad) {
            ++pos;
            continue;
        }
        if (code == kEnd) return true;
        if (pos + 2 > end) return false;
        const size_t length = d[pos + 1];
        const uint8_t* value = d + pos + 2;
        if (pos + 2 + length > end) return false;
        switch (code) {
        case kHostName:
            request.hostName.assign(reinterpret_cast<const char*>(value), length);
            break;
        case kRequestedAddress:
            if (length == 4) request.requestedAddress = AddressText(value);
            break;
        case kServerIdentifier:
            if (length == 4) request.serverIdentifier = AddressText(value);
            break;
        case kOverload:
            // The caller passes -1 for the main area; for the file and sname areas it passes 0, so
            // an overload named in there has no effect.
            if (length >= 1 && overload < 0) overload = value[0];
            break;
        case kMessageType:
            if (length >= 1) request.messageType = value[0];
            break;
        case kParameterList:
            request.requestedOptions.assign(value, value + length);
            break;
        default:
            break;
        }
        pos += 2 + length;
    }
    return true;
}

} // namespace

DhcpLeaseList& CDhcpServer::Leases() {
    static DhcpLeaseList list(kLeaseFile);
    return list;
}

CDhcpServer::CDhcpServer(uint32_t address, uint16_t port)
    : m_Address(address), m_Port(port), m_AddressText(platform::FormatIPv4(address)) {
    OpenSocket();
    m_StreamService = 0;
    // Counted after OpenSocket: when that throws, no destructor runs to take the count back. The
    // first server reads the lease file; later ones find the shared list filled.
    if (s_Instances++ == 0) LoadLeases();
    NoteNothingToGive();
}

CDhcpServer::~CDhcpServer() { --s_Instances; }

void CDhcpServer::OpenSocket() {
    // Looked up anew at each call, since this also serves ReadOneDatagram as its callback, and the
    // adapter may have changed or gone since the last time.
    m_Interface = platform::InterfaceOfAddress(m_Address);
    if (m_Interface.empty()) throw CSocketError(m_AddressText, "Create", win::WSAEADDRNOTAVAIL, 0);
    // Every adapter's server shares the port on 0.0.0.0; each is tied to its
    // own interface, so a datagram reaches only the server of its adapter.
    m_Socket.reuseAddress = true;
    m_Socket.Create(INADDR_ANY, m_Port, CStdSocket::kDatagram);
    // Without the tie the socket would hear other adapters' datagrams, so it is closed rather than
    // kept half set up. The error is an errno value and is translated to the Winsock numbering
    // used for the missing interface above.
    if (int error = platform::BindSocketToInterface(m_Socket.GetHandle(), m_Interface)) {
        m_Socket.Close();
        throw CSocketError(m_AddressText, "Create", platform::WinsockErrorFromErrno(error), 0);
    }
    m_Socket.EnableBroadcast();
}

CConnection* CDhcpServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Dhcp Server";
    return connection;
}

int CDhcpServer::HandleConnection(CConnection*) {
    // Read and send failures are held back until the end, so that one failing client does not cost
    // the others their answers. If both happen, the read error is the one thrown.
    std::exception_ptr readError;
    const std::vector<Datagram> datagrams = TakeDatagrams(readError);
    std::vector<std::pair<DhcpRequest, std::string>> replies;
    bool promised = false; // a lease line that must be on disk before the answers go
    for (const Datagram& datagram : datagrams) {
        DhcpRequest request;
        if (!ParseRequest(datagram.bytes, datagram.length, request) || request.op != kBootRequest) continue;
        const bool answered = Handle(request);
        // Set even when no answer follows: a RELEASE is not answered, and a REQUEST that finds no
        // free address may still have removed a lease.
        promised = promised || request.messageType == dhcp::kRequest || request.messageType == dhcp::kRelease;
        if (answered) replies.emplace_back(std::move(request), datagram.sender);
    }
    // One sync for the whole step: an ACK promises its lease, so its line is
    // on disk before any answer goes; an offer promises nothing.
    if (promised) Leases().Flush();
    std::exception_ptr sendError;
    for (const auto& [request, sender] : replies) {
        try {
            SendReply(request, sender);
        } catch (const CSocketError&) {
            if (!sendError) sendError = std::current_exception();
        }
    }
    if (readError) std::rethrow_exception(readError);
    if (sendError) std::rethrow_exception(sendError);
    return 0;
}

std::vector<CDhcpServer::Datagram> CDhcpServer::TakeDatagrams(std::exception_ptr& error) {
    std::vector<Datagram> taken;
    // The socket is watched again only once the step has read what it takes:
    // the sender of each datagram is known only until the next read.
    BusyRelease release{this};
    try {
        while (taken.size() < kDatagramsPerStep) {
            Datagram datagram;
            uint16_t port = 0;
            const int32_t got = ReadOneDatagram(datagram.bytes, sizeof datagram.bytes, datagram.sender, port,
                                                [this] { OpenSocket(); });
            if (got == 0) break;
            datagram.length = static_cast<size_t>(got);
            taken.push_back(std::move(datagram));
        }
    } catch (const CSocketError&) {
        // Reported once the datagrams read before it are answered.
        error = std::current_exception();
    }
    return taken;
}

// True means a reply is to be sent, which for a REQUEST may be a NAK. A REQUEST without a server
// identifier, as a renewing client sends it, goes on to ChooseAddress.
bool CDhcpServer::Handle(DhcpRequest& request) {
    switch (request.messageType) {
    case dhcp::kRequest:
        // The client chose another server's offer.
        if (!request.serverIdentifier.empty() && request.serverIdentifier != m_AddressText) return false;
        [[fallthrough]];
    case dhcp::kDiscover:
    case dhcp::kInform:
        return ChooseAddress(m_AddressText, request);
    case dhcp::kRelease:
        RemoveLease(request);
        return false;
    default:
        return false;
    }
}

bool CDhcpServer::ParseRequest(const uint8_t* d, size_t length, DhcpRequest& request) {
    if (length < kMinimumRequest) return false;
    request.op = d[0];
    // Capped before the copy below, because the length byte comes from the network and can say up
    // to 255.
    request.hlen = std::min<int>(d[2], static_cast<int>(dhcp::kMaxHardware));
    request.xid = Read32(d + 4);
    request.flags = static_cast<uint16_t>((d[10] << 8) | d[11]);
    request.ciaddr = AddressText(d + 12);
    std::memcpy(request.chaddr, d + 28, static_cast<size_t>(request.hlen));
    if (length < dhcp::kOptionsOffset) return true;
    request.magicCookie = Read32(d + 236);
    int overload = -1;
    const size_t end = std::min(length, dhcp::kReplySize);
    if (!ParseOptionArea(d, dhcp::kOptionsOffset, end, request, overload)) return false;
    // The overload value tells which header fields hold further options: 1 the file field, 2 the
    // sname field, 3 both. They are read after the main area, so a value found there replaces an
    // earlier one.
    int unused = 0;
    if ((overload == 1 || overload == 3) &&
        !ParseOptionArea(d, kFileOffset, kFileOffset + kFileSize, request, unused))
        return false;
    if ((overload == 2 || overload == 3) &&
        !ParseOptionArea(d, kSnameOffset, kSnameOffset + kSnameSize, request, unused))
        return false;
    return true;
}

bool CDhcpServer::HardwareMatches(const std::string& text, const DhcpRequest& request) {
    const auto* bytes = reinterpret_cast<const char*>(request.chaddr);
    // First form: the setting holds the address as raw characters, compared up to the first zero
    // byte. Second form: hexadecimal digits in either case, with or without separators, so
    // "02-00-00-00-00-0A" and "02:00:00:00:00:0a" both match 02000000000a. A client with no
    // hardware bytes matches neither.
    const size_t rawLength = strnlen(bytes, static_cast<size_t>(request.hlen));
    if (!text.empty() && text.size() == rawLength && std::memcmp(text.data(), bytes, rawLength) == 0) return true;
    std::string hex = HardwareText(request);
    std::erase(hex, ':');
    std::string given;
    for (char c : text)
        if (c != ':' && c != '-') given += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !hex.empty() && given == hex;
}

void CDhcpServer::ReadAdapterSettings(const std::string& adapter, DhcpRequest& request) const {
    CConfig config;
    request.subnetMask = ConfigText(config, adapter, "DHCPSubnetmask");
    request.gateway = ConfigText(config, adapter, "DHCPGateway");
    request.dnsServer = ConfigText(config, adapter, "DHCPDnsServer");
    request.domainName = ConfigText(config, adapter, "DHCPDomainname");
    request.broadcastAddress = ConfigText(config, adapter, "DHCPBroadcastadresse");
    request.leaseTime = static_cast<int32_t>(DhcpLeaseTimes::LeaseTime(config.GetLong(adapter.c_str(), "DHCPLeaseTime")));
    // The maximum is raised to the lease time where it is smaller: a lease time of 3600 with a
    // maximum of 0 gives 3600 for both, before the expiry limit below may shorten them.
    request.maxLeaseTime = std::max(config.GetLong(adapter.c_str(), "DHCPMaxLeaseTime"), request.leaseTime);
    // A lease stored to end later than the lease file reads back would be
    // gone after the next start: both times end by then.
    const int64_t room = std::max<int64_t>(DhcpLeaseList::kLatestExpiry - ServerTimeNow(), 1);
    request.maxLeaseTime = static_cast<int32_t>(std::min<int64_t>(request.maxLeaseTime, room));
    request.leaseTime = std::min(request.leaseTime, request.maxLeaseTime);
    for (std::string* text : {&request.subnetMask, &request.gateway, &request.dnsServer, &request.broadcastAddress})
        StrTrim(*text);
}

bool CDhcpServer::IsFixedFor(const DhcpRangeEntry& entry, const DhcpRequest& request) {
    // For type 3 the entry's first text is a hardware address, for type 2 a host name, which must
    // match exactly, including case. A client that sends no name can't match by name.
    if (entry.type == 3) return HardwareMatches(entry.first, request);
    return entry.type == 2 && !request.hostName.empty() && request.hostName == entry.first;
}

// The client's fixed address, by its hardware address before its name.
const DhcpRangeEntry* CDhcpServer::FixedEntryOf(const std::vector<DhcpRangeEntry>& entries, const DhcpRequest& request) {
    for (int type : {3, 2})
        for (const DhcpRangeEntry& entry : entries)
            if (entry.type == type && IsFixedFor(entry, request)) return &entry;
    return nullptr;
}

// Call with the lease list locked. An expired lease does not block its address, and neither does
// the client's own.
bool CDhcpServer::LeasedToAnother(const std::string& address, const DhcpRequest& request) {
    const int64_t now = ServerTimeNow();
    const auto& leases = Leases().Leases();
    return std::any_of(leases.begin(), leases.end(), [&](const DhcpLease& lease) {
        return lease.address == address && lease.expiry > now && !lease.SameClient(request.hlen, request.chaddr);
    });
}

bool CDhcpServer::HoldsItsOwn(const DhcpLease& lease, const DhcpRangeEntry* fixed,
                              const std::vector<DhcpRangeEntry>& entries) {
    // The cheap test: it needs the entries alone, not the reserved set. A client with a fixed
    // address passes just at that address; one without passes anywhere but at an address entered
    // as fixed.
    if (fixed) return lease.address == fixed->second;
    return std::none_of(entries.begin(), entries.end(),
                        [&](const DhcpRangeEntry& entry) { return !entry.IsRange() && entry.second == lease.address; });
}

// A client with a fixed address it can have holds that one; any other holds
// no address that is another client's fixed one.
bool CDhcpServer::LeaseFits(const DhcpLease& lease, const DhcpRangeEntry* fixed,
                            const std::vector<DhcpRangeEntry>& entries, const std::set<uint32_t>& reserved,
                            const DhcpRequest& request) {
    if (fixed && fixed->FixedGives(reserved) && !LeasedToAnother(fixed->second, request))
        return lease.address == fixed->second;
    return std::none_of(entries.begin(), entries.end(), [&](const DhcpRangeEntry& entry) {
        return !entry.IsRange() && entry.second == lease.address && entry.FixedGives(reserved) && &entry != fixed;
    });
}

// A lease that no longer fits (a fixed address was entered for the client,
// or for another client at the address it holds) is given up at the
// client's next REQUEST, which then gets a NAK, and its next DISCOVER gets
// the address it should have: a reservation reaches a machine that was on
// the network already at its next renewal, as it reaches a new one at once.
bool CDhcpServer::ChooseAddress(const std::string& adapter, DhcpRequest& request) {
    if (request.hlen >= 3 && StrCompareNoCase(std::string(reinterpret_cast<const char*>(request.chaddr), 3), "RAS") == 0)
        return false; // a dial-up adapter of this machine
    ReadAdapterSettings(adapter, request);
    CConfig config;
    // Held through the search and the change that follows, so that two adapters' servers can't
    // store the same address for different clients, and none of them moves the lease that Find
    // points to.
    std::lock_guard<std::mutex> guard(Leases().Lock());
    const std::vector<DhcpRangeEntry> entries = DhcpRangeEntry::ReadOf(config, adapter);
    const DhcpRangeEntry* fixed = FixedEntryOf(entries, request);
    DhcpLease* lease = Leases().Find(request.hlen, request.chaddr, ServerTimeNow());
    // A client that holds the address it should have costs no look at the interfaces.
    if (lease && HoldsItsOwn(*lease, fixed, entries)) {
        RenewLease(*lease, request);
        return true;
    }
    const std::set<uint32_t> reserved = DhcpRangeEntry::Reserved(config, adapter);
    if (lease && LeaseFits(*lease, fixed, entries, reserved, request)) {
        RenewLease(*lease, request);
        return true;
    }
    // Only a REQUEST changes what the client holds; an offer reserves nothing.
    if (lease && request.messageType == dhcp::kRequest) Leases().Remove(request.hlen, request.chaddr);
    // Say a client holds .50 and .9 was entered as its fixed address. Its REQUEST for .50 has just
    // lost that lease; here .9 is chosen and stored, and BuildReply sends a NAK because .50 was
    // asked for. Its next DISCOVER finds the .9 lease and is offered it. From here on `lease` may
    // point to a removed entry and must not be used.
    if (fixed && fixed->FixedGives(reserved) && !LeasedToAnother(fixed->second, request)) {
        request.chosenAddress = fixed->second;
        AddLease(request);
        return true;
    }
    if (!ChooseNewAddress(entries, reserved, request)) {
        NoteNoFreeAddress(entries, reserved, request);
        return false;
    }
    // A range gave an address again, so the next shortage is worth a new log line.
    m_ShortageNoted = false;
    AddLease(request);
    return true;
}

void CDhcpServer::NoteNothingToGive() {
    CConfig config;
    if (DhcpRangeEntry::AnyGives(config, m_AddressText)) return;
    // Set so that the first refused client does not log the same trouble a second time.
    m_ShortageNoted = true;
    const std::string line =
        "DhcpServer " + m_AddressText + ": DHCPRange in [" + m_AddressText +
        "] gibt keine Adresse (kein Bereich, keine feste Adresse, oder nur eigene, Gateway-, Netz- "
        "oder Broadcast-Adressen): kein Client bekommt eine Antwort";
    g_LogFile.AddLine(kServerLog, line);
}

void CDhcpServer::NoteNoFreeAddress(const std::vector<DhcpRangeEntry>& entries, const std::set<uint32_t>& reserved,
                                    const DhcpRequest& request) {
    // The exchange lets one line through per shortage; the flag is cleared when a range next gives
    // an address.
    if (m_ShortageNoted.exchange(true)) return;
    const std::set<uint32_t> notFromRanges = DhcpRangeEntry::NotFromRanges(reserved, entries);
    // Tells a full range, which a lease running out can free, from a setting in which no range
    // gives an address at all.
    const bool anyRange = std::any_of(entries.begin(), entries.end(),
                                      [&](const DhcpRangeEntry& entry) { return entry.RangeGives(notFromRanges); });
    const std::string where = "DhcpServer " + m_AddressText + ": ";
    const std::string client = HardwareText(request);
    const std::string line =
        anyRange ? where + "jede Adresse von DHCPRange in [" + m_AddressText +
                       "] ist vergeben oder zur\xFC" "ckgehalten: " +
                       client + " und weitere neue Clients bekommen keine Antwort, bis eine Vergabe endet"
                 : where + "DHCPRange in [" + m_AddressText + "] enth\xE4lt keinen Adressbereich: " + client +
                       " und jeder andere Client ohne feste Adresse bekommen keine Antwort";
    CServer::LogRepeatedFailureOfKind("CDhcpServer", where + "shortage", line);
}

bool CDhcpServer::ChooseNewAddress(const std::vector<DhcpRangeEntry>& entries, const std::set<uint32_t>& reserved,
                                   DhcpRequest& request) const {
    const std::set<uint32_t> unavailable = DhcpRangeEntry::NotFromRanges(reserved, entries);
    for (const DhcpRangeEntry& entry : entries) {
        auto first = platform::ParseDottedIPv4(entry.first);
        auto last = platform::ParseDottedIPv4(entry.second);
        // An entry with an unreadable bound is passed over and the remaining ranges still serve;
        // they are tried in the order of the setting.
        if (entry.type != 1 || !first || !last) continue;
        // The search runs in host byte order, where the next address is one higher; parsed
        // addresses come in network order, hence the turn both ways.
        if (auto host = Leases().FirstFree(ntohl(*first), ntohl(*last), unavailable)) {
            request.chosenAddress = platform::FormatIPv4(htonl(*host));
            return true;
        }
    }
    return false;
}

void CDhcpServer::RenewLease(DhcpLease& lease, DhcpRequest& request) {
    // The held address is chosen whatever the client asked for; when a REQUEST names another one,
    // nothing is renewed and BuildReply answers with a NAK.
    request.chosenAddress = lease.address;
    // The holder's REQUEST renews the lease, so the address stays its own
    // for as long as it keeps renewing.
    if (request.messageType == dhcp::kRequest && AddressAsked(request).value_or(lease.address) == lease.address) {
        const int64_t now = ServerTimeNow();
        // With 3600 and 7200 seconds the client is told 3600, while LeasedToAnother keeps the
        // address from others until now + 7200.
        lease.leaseEnd = now + request.leaseTime;
        lease.expiry = now + request.maxLeaseTime;
        Leases().Update(lease);
    }
}

std::optional<std::string> CDhcpServer::AddressAsked(const DhcpRequest& request) {
    if (!request.requestedAddress.empty()) return request.requestedAddress;
    // A client renewing or rebinding names the address it holds in ciaddr.
    if (!request.ciaddr.empty() && request.ciaddr != "0.0.0.0") return request.ciaddr;
    // The client named no address, which RenewLease and BuildReply both take as agreement with the
    // chosen one.
    return std::nullopt;
}

bool CDhcpServer::AddLease(const DhcpRequest& request) {
    if (request.messageType != dhcp::kRequest) return true; // an offer reserves nothing
    DhcpLease lease;
    lease.address = request.chosenAddress;
    lease.hostName = request.hostName;
    lease.hardwareLength = request.hlen;
    std::memcpy(lease.hardware, request.chaddr, sizeof lease.hardware);
    const int64_t now = ServerTimeNow();
    lease.leaseEnd = now + request.leaseTime;
    lease.expiry = now + request.maxLeaseTime;
    return Leases().Add(lease);
}

bool CDhcpServer::RemoveLease(const DhcpRequest& request) {
    // Takes the lock itself, and a thread can't lock a std::mutex twice, so this must not be
    // called from code that holds it; ChooseAddress calls the list's Remove directly.
    std::lock_guard<std::mutex> guard(Leases().Lock());
    return Leases().Remove(request.hlen, request.chaddr);
}

bool CDhcpServer::LoadLeases() {
    std::lock_guard<std::mutex> guard(Leases().Lock());
    return Leases().Load(ServerTimeNow());
}

bool CDhcpServer::BuildReply(uint8_t* reply, const DhcpRequest& request, size_t& length) const {
    // Everything is cleared first, so that fields not set below, the end of a cut host name and
    // the padding SendReply may add are zero.
    std::memset(reply, 0, dhcp::kReplySize);
    const std::optional<std::string> asked = AddressAsked(request);
    // False for a REQUEST alone, when the client named an address other than the chosen one; the
    // reply then becomes a NAK, with no client address and no lease time.
    const bool agreement = !(request.messageType == dhcp::kRequest && asked && *asked != request.chosenAddress);
    reply[0] = kBootReply;
    reply[1] = 1;
    reply[2] = 6;
    Write32(reply + 4, request.xid);
    reply[10] = static_cast<uint8_t>(request.flags >> 8);
    reply[11] = static_cast<uint8_t>(request.flags);
    auto put = [reply](size_t offset, const std::string& text) {
        if (auto address = platform::ParseDottedIPv4(text)) std::memcpy(reply + offset, &*address, 4);
    };
    // ciaddr goes back in an ACK to a REQUEST; the chosen address is left out for an INFORM, whose
    // client has its address already.
    if (request.messageType == dhcp::kRequest && agreement) put(12, request.ciaddr);
    if (request.messageType != dhcp::kInform && agreement) put(16, request.chosenAddress);
    if (agreement) std::memcpy(reply + 20, &m_Address, 4);
    put(24, request.gateway);
    std::memcpy(reply + 28, request.chaddr, static_cast<size_t>(request.hlen));
    std::strncpy(reinterpret_cast<char*>(reply + kSnameOffset), g_LocalHostName.c_str(), kSnameSize - 1);
    Write32(reply + 236, request.magicCookie);
    length = dhcp::kOptionsOffset + BuildOptions(reply + dhcp::kOptionsOffset,
                                                 dhcp::kReplySize - dhcp::kOptionsOffset, request, agreement);
    return true;
}

size_t CDhcpServer::BuildOptions(uint8_t* area, size_t capacity, const DhcpRequest& request, bool agreement) const {
    const bool withLeaseTime = request.messageType != dhcp::kInform && agreement;
    bool identifierSent = false;
    size_t used = 0;
    // What always follows the requested options: lease time, message type,
    // server identifier and the end.
    auto reserved = [&] { return (withLeaseTime ? 6 : 0) + 3 + (identifierSent ? 0 : 6) + 1; };
    auto put = [&](uint8_t code, const void* value, size_t length, size_t keep) {
        // `keep` is what must still fit afterwards. With a lease time and no identifier yet it is
        // 6 + 3 + 6 + 1 = 16, so in an area of 300 bytes a 4-byte address, 6 bytes in all, goes in
        // up to used = 278. An option that does not fit is left out and the next one is tried.
        if (used + 2 + length + keep > capacity) return false;
        area[used] = code;
        area[used + 1] = static_cast<uint8_t>(length);
        std::memcpy(area + used + 2, value, length);
        used += 2 + length;
        return true;
    };
    auto putAddress = [&](uint8_t code, const std::optional<uint32_t>& address, size_t keep) {
        return address && put(code, &*address, 4, keep);
    };

    std::set<int> answered;
    for (int code : request.requestedOptions) {
        if (!answered.insert(code).second) continue;
        switch (code) {
        case kSubnetMask:
            putAddress(kSubnetMask, platform::ParseDottedIPv4(request.subnetMask), reserved());
            break;
        case kRouter:
            putAddress(kRouter, platform::ParseDottedIPv4(request.gateway), reserved());
            break;
        case kDnsServers:
            putAddress(kDnsServers, ChooseDnsServer(request), reserved());
            break;
        case kDomainName:
            put(kDomainName, request.domainName.data(), std::min<size_t>(request.domainName.size(), 255), reserved());
            break;
        case kBroadcast:
            putAddress(kBroadcast, platform::ParseDottedIPv4(request.broadcastAddress), reserved());
            break;
        case kServerIdentifier:
            // Its own 6 bytes are part of reserved(), so they are taken off again. Once it is in,
            // the flag keeps it from being sent a second time at the end.
            if (put(kServerIdentifier, &m_Address, 4, reserved() - 6)) identifierSent = true;
            break;
        default:
            break;
        }
    }
    if (withLeaseTime) {
        uint8_t seconds[4];
        Write32(seconds, static_cast<uint32_t>(request.leaseTime));
        put(kLeaseTime, seconds, 4, reserved() - 6);
    }
    uint8_t type = dhcp::kAck;
    if (request.messageType == dhcp::kDiscover) type = dhcp::kOffer;
    if (request.messageType == dhcp::kRequest && !agreement) type = dhcp::kNak;
    // What must still fit is the end mark, and before it the identifier when not yet sent: 1, or 6
    // + 1 = 7.
    put(kMessageType, &type, 1, identifierSent ? 1 : 7);
    if (!identifierSent) put(kServerIdentifier, &m_Address, 4, 1);
    area[used++] = kEnd;
    return used;
}

std::optional<uint32_t> CDhcpServer::ChooseDnsServer(const DhcpRequest& request) const {
    if (auto configured = platform::ParseDottedIPv4(request.dnsServer)) return configured;
    auto mask = platform::ParseDottedIPv4(request.subnetMask);
    auto chosen = platform::ParseDottedIPv4(request.chosenAddress);
    if (!mask || !chosen) return std::nullopt;
    for (const std::string& text : DnsServerAddressList::Copy()) {
        auto dns = platform::ParseDottedIPv4(text);
        if (dns && (*dns & *mask) == (*chosen & *mask)) return dns;
    }
    return std::nullopt;
}

void CDhcpServer::SendReply(const DhcpRequest& request, const std::string& sender) {
    uint8_t reply[dhcp::kReplySize];
    size_t length = 0;
    BuildReply(reply, request, length);
    const std::string target = sender == "0.0.0.0" ? kBroadcastAll : sender;
    m_Socket.SendTo(target.c_str(), dhcp::kClientPort, reply,
                    static_cast<int64_t>(std::max(length, dhcp::kMinimumSent)));
}
