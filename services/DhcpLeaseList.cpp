#include "services/DhcpLeaseList.h"

#include "foundation/CLogFile.h"
#include "foundation/FileLines.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "platform/FileSystem.h"
#include "server/ServerClock.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMaxLine = 1024;
// The expiry of a lease a later line ended, while the file is loaded.
constexpr int64_t kRemoved = INT64_MIN;
const char* const kServerLog = "Server.log";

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
        const std::string& pair = pairs[i];
        if (pair.size() != 2 || !std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        std::from_chars(pair.data(), pair.data() + 2, lease.hardware[i], 16);
    }
    lease.hardwareLength = static_cast<int32_t>(pairs.size());
    return true;
}

std::string HardwareText(int32_t length, const uint8_t* bytes) {
    std::string text;
    char pair[4];
    for (int32_t i = 0; i < length && i < static_cast<int32_t>(sizeof DhcpLease::hardware); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        if (i) text += '.';
        text += pair;
    }
    return text;
}

// A crash while a line was appended leaves it without its line end.
bool EndsInLineEnd(const std::string& fileName) {
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (!file) return true;
    const bool ended = std::fseek(file, -1, SEEK_END) != 0 || std::fgetc(file) == '\n';
    std::fclose(file);
    return ended;
}

// Decimal digits only, as written: a number cut short and continued by the
// next line's text, a sign or anything after it makes the line unreadable.
bool ParseTime(const std::string& text, int64_t& value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

} // namespace

bool DhcpLease::SameClient(int32_t length, const uint8_t* bytes) const {
    return hardwareLength == length && std::memcmp(hardware, bytes, static_cast<size_t>(length)) == 0;
}

DhcpLease* DhcpLeaseList::Find(int32_t hardwareLength, const uint8_t* hardware, int64_t now) {
    std::erase_if(m_Leases, [this, now](const DhcpLease& lease) {
        if (lease.expiry >= now) return false;
        Index(lease, -1);
        return true;
    });
    for (DhcpLease& lease : m_Leases)
        if (lease.SameClient(hardwareLength, hardware)) return &lease;
    return nullptr;
}

std::optional<uint32_t> DhcpLeaseList::FirstFree(uint32_t first, uint32_t last,
                                                  const std::set<uint32_t>& alsoTaken) const {
    // The leases' addresses are passed in step with the walk, so each taken
    // address costs one step.
    auto taken = m_Taken.lower_bound(first);
    for (uint64_t host = first; host <= last; ++host) {
        if (taken != m_Taken.end() && taken->first == host) {
            ++taken;
            continue;
        }
        if (!alsoTaken.count(static_cast<uint32_t>(host))) return static_cast<uint32_t>(host);
    }
    return std::nullopt;
}

void DhcpLeaseList::Index(const DhcpLease& lease, int change) {
    // Only the texts this parser takes are written the way a walked address
    // is, so any other text never matched one.
    const auto address = platform::ParseDottedIPv4(lease.address);
    if (!address) return;
    const uint32_t host = ntohl(*address);
    if ((m_Taken[host] += change) == 0) m_Taken.erase(host);
}

bool DhcpLeaseList::Add(const DhcpLease& lease) {
    m_Leases.push_back(lease);
    Index(lease, +1);
    return Record(FormatLine(lease));
}

bool DhcpLeaseList::Update(const DhcpLease& lease) { return Record(FormatLine(lease)); }

bool DhcpLeaseList::Remove(int32_t hardwareLength, const uint8_t* hardware) {
    auto found = std::find_if(m_Leases.begin(), m_Leases.end(), [&](const DhcpLease& lease) {
        return lease.SameClient(hardwareLength, hardware);
    });
    if (found == m_Leases.end()) return false;
    Index(*found, -1);
    m_Leases.erase(found);
    return Record(FormatRemoval(hardwareLength, hardware));
}

bool DhcpLeaseList::Record(const std::string& line) {
    ++m_Written;
    // Without an open file (none yet, or an append failed) the file's end
    // is not known to be whole, nor every change in it: it is written anew
    // with the whole list, which also makes a missing file and syncs its folder.
    if (!m_File) return Save();
    if (m_Appended >= std::max(kMinAppendsBeforeRewrite, m_Leases.size()) && Save()) return true;
    // A rewrite that failed left the file as it was, still fit to take the line.
    return Append(line);
}

bool DhcpLeaseList::Append(const std::string& line) {
    if (platform::WriteAll(m_File.get(), line)) {
        ++m_Appended;
        return true;
    }
    // Part of the line may have been written: the next line would be glued
    // to it. Until the file is written anew nothing is appended, and a sync
    // reports failure, since this line is missing.
    m_File.reset();
    return false;
}

bool DhcpLeaseList::OpenForAppending() {
    m_File.reset(::open(m_FileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return static_cast<bool>(m_File);
}

void DhcpLeaseList::MarkDurable(uint64_t written) {
    uint64_t known = m_Durable.load();
    while (known < written && !m_Durable.compare_exchange_weak(known, written)) {
    }
}

bool DhcpLeaseList::Flush() {
    std::lock_guard<std::mutex> sync(m_SyncLock);
    platform::UniqueFd file;
    uint64_t written = 0;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        written = m_Written;
        if (m_Durable.load() >= written) return true; // a sync that just ended took these lines too
        // A copy of the descriptor: the file may be written anew meanwhile,
        // and a write error is reported through the descriptor that wrote.
        if (m_File) file.reset(::dup(m_File.get()));
    }
    if (!file || ::fdatasync(file.get()) != 0) return false;
    MarkDurable(written);
    return true;
}

std::string DhcpLeaseList::FormatRemoval(int32_t hardwareLength, const uint8_t* hardware) {
    return "- " + HardwareText(hardwareLength, hardware) + "\r\n";
}

std::string DhcpLeaseList::FormatLine(const DhcpLease& lease) {
    const std::string hardware = HardwareText(lease.hardwareLength, lease.hardware);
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
    return ParseHardware(fields[1], lease) && ParseTime(fields[3], lease.expiry) &&
           ParseTime(end, lease.leaseEnd) && lease.expiry <= kLatestExpiry;
}

bool DhcpLeaseList::Save() {
    std::string text;
    for (const DhcpLease& lease : m_Leases) text += FormatLine(lease);
    uint32_t error = 0;
    if (!platform::ReplaceFileContents(m_FileName, text, error)) return false;
    m_Appended = 0;
    MarkDurable(m_Written);
    OpenForAppending();
    return true;
}

void DhcpLeaseList::LoadLine(const std::string& line, size_t number, std::map<std::string, size_t>& byClient) {
    DhcpLease lease;
    const bool removal = line.rfind("- ", 0) == 0;
    if (removal ? !ParseHardware(line.substr(2), lease) : !ParseLine(line, lease)) {
        LogUnreadable(line, number);
        return;
    }
    const std::string client = HardwareText(lease.hardwareLength, lease.hardware);
    auto found = byClient.find(client);
    if (removal) {
        if (found != byClient.end()) m_Leases[found->second].expiry = kRemoved;
    } else if (found != byClient.end()) {
        m_Leases[found->second] = lease; // the later line of a client stands
    } else {
        byClient.emplace(client, m_Leases.size());
        m_Leases.push_back(lease);
    }
}

void DhcpLeaseList::LogUnreadable(const std::string& line, size_t number) const {
    // Passed as text, never as the format: a '%' in a name stands for itself.
    const std::string text = "\"" + m_FileName + "\" line " + std::to_string(number) +
                             " can't be read, left out: " + line.substr(0, 1024);
    g_LogFile.AddLineText(kServerLog, "%s", text.c_str());
}

bool DhcpLeaseList::Load(int64_t now) {
    m_File.reset();
    m_Leases.clear();
    m_Taken.clear();
    m_Appended = 0;
    std::vector<std::string> lines;
    // No file yet is the first start: nothing to read, and nothing to report
    // (the first lease writes the file).
    struct stat st{};
    if (::stat(m_FileName.c_str(), &st) != 0 && errno == ENOENT) return false;
    if (!ReadFileLines(m_FileName, kMaxLine, [&lines](const std::string& line) { lines.push_back(line); }))
        return false;
    if (!lines.empty() && !EndsInLineEnd(m_FileName)) lines.pop_back();
    std::map<std::string, size_t> byClient;
    for (size_t index = 0; index < lines.size(); ++index) LoadLine(lines[index], index + 1, byClient);
    // Ended and expired leases alike.
    std::erase_if(m_Leases, [now](const DhcpLease& lease) { return lease.expiry < now; });
    for (const DhcpLease& lease : m_Leases) Index(lease, +1);
    Save();
    return true;
}
