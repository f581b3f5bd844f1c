#include "services/DhcpLeaseList.h"

#include "foundation/FileLines.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "server/ServerClock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMaxLine = 1024;

// A blank would split the field when the file is read back, and a control
// byte could start a line of its own.
std::string FileSafe(const std::string& text) {
    std::string out = text.substr(0, 255);
    for (char& c : out)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) c = '_';
    return out;
}

bool ParseHardware(const std::string& text, DhcpLease& lease) {
    if (text.empty()) return true;
    std::vector<std::string> pairs;
    StrSplit(text, pairs, ".");
    if (pairs.size() > sizeof lease.hardware) return false;
    for (size_t i = 0; i < pairs.size(); ++i) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(pairs[i].c_str(), &end, 16);
        if (pairs[i].size() != 2 || *end || value > 0xFF) return false;
        lease.hardware[i] = static_cast<uint8_t>(value);
    }
    lease.hardwareLength = static_cast<int32_t>(pairs.size());
    return true;
}

bool ParseTime(const std::string& text, int64_t& value) {
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && end != text.c_str();
}

} // namespace

bool DhcpLease::SameClient(int32_t length, const uint8_t* bytes) const {
    return hardwareLength == length && std::memcmp(hardware, bytes, static_cast<size_t>(length)) == 0;
}

DhcpLease* DhcpLeaseList::Find(int32_t hardwareLength, const uint8_t* hardware, int64_t now) {
    const size_t before = m_Leases.size();
    std::erase_if(m_Leases, [now](const DhcpLease& lease) { return lease.expiry < now; });
    if (m_Leases.size() != before) Save();
    for (DhcpLease& lease : m_Leases)
        if (lease.SameClient(hardwareLength, hardware)) return &lease;
    return nullptr;
}

std::set<std::string> DhcpLeaseList::TakenAddresses() const {
    std::set<std::string> taken;
    for (const DhcpLease& lease : m_Leases) taken.insert(lease.address);
    return taken;
}

bool DhcpLeaseList::Add(const DhcpLease& lease) {
    m_Leases.push_back(lease);
    return Save();
}

bool DhcpLeaseList::Remove(int32_t hardwareLength, const uint8_t* hardware) {
    auto found = std::find_if(m_Leases.begin(), m_Leases.end(), [&](const DhcpLease& lease) {
        return lease.SameClient(hardwareLength, hardware);
    });
    if (found == m_Leases.end()) return false;
    m_Leases.erase(found);
    return Save();
}

std::string DhcpLeaseList::FormatLine(const DhcpLease& lease) {
    std::string hardware;
    char pair[4];
    for (int32_t i = 0; i < lease.hardwareLength && i < static_cast<int32_t>(sizeof lease.hardware); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", lease.hardware[i]);
        if (i) hardware += '.';
        hardware += pair;
    }
    char endText[64] = {};
    const std::tm fields = LocalTimeOf(lease.leaseEnd);
    std::strftime(endText, sizeof endText, "%a, %d %b %Y %H:%M:%S", &fields);
    char line[512];
    std::snprintf(line, sizeof line, "%.32s %s %.255s %lli %lli(%s)\r\n", lease.address.c_str(), hardware.c_str(),
                  FileSafe(lease.hostName).c_str(), static_cast<long long>(lease.expiry),
                  static_cast<long long>(lease.leaseEnd), endText);
    return line;
}

bool DhcpLeaseList::ParseLine(const std::string& line, DhcpLease& lease) {
    std::vector<std::string> fields;
    StrSplit(line, fields, " ");
    if (fields.size() < 5 || fields[0].empty()) return false;
    lease = DhcpLease{};
    lease.address = fields[0];
    lease.hostName = fields[2];
    const std::string end = fields[4].substr(0, fields[4].find('('));
    return ParseHardware(fields[1], lease) && ParseTime(fields[3], lease.expiry) && ParseTime(end, lease.leaseEnd);
}

bool DhcpLeaseList::Save() const {
    std::string text;
    for (const DhcpLease& lease : m_Leases) text += FormatLine(lease);
    uint32_t error = 0;
    return platform::ReplaceFileContents(m_FileName, text, error);
}

bool DhcpLeaseList::Load(int64_t now) {
    m_Leases.clear();
    return ReadFileLines(m_FileName, kMaxLine, [this, now](const std::string& line) {
        DhcpLease lease;
        if (ParseLine(line, lease) && lease.expiry >= now) m_Leases.push_back(lease);
    });
}
