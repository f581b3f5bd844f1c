#include "server/CMonitor.h"

#include "foundation/CStdFile.h"
#include "platform/FileSystemNames.h"
#include "platform/WinConstants.h"
#include "server/CConnection.h"
#include "server/CRasConnection.h"
#include "server/MonitorSession.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <strings.h>
#include <system_error>

namespace {

// Field offsets of a status record; every field is a 32-bit integer in
// network order except the address text.
constexpr size_t kKindAt = 0;
constexpr size_t kConnectionsAt = 4;
constexpr size_t kOnlineSecondsAt = 8;
constexpr size_t kIdleCountdownAt = 12;
constexpr size_t kAddressLengthAt = 16;
constexpr size_t kAddressAt = 20;
constexpr size_t kAddressField = 16;
constexpr size_t kLinesKindAt = 36;
constexpr size_t kLineCountAt = 40;
constexpr size_t kLinesAt = 44;
static_assert(kLinesAt + MonitorSession::kLineAreaSize == CMonitor::kStatusWithLinesSize);
static_assert(kAddressAt + kAddressField == CMonitor::kStatusSize);

constexpr int32_t kStatusKind = 1;
constexpr int32_t kLinesKind = 2;

// Longest line read from the access and user files.
constexpr uint32_t kMaxFileLine = 1023;
constexpr std::string_view kAuthUserFile = "AuthUserFile";

void PutNetworkLong(uint8_t* at, int32_t value) {
    const uint32_t ordered = htonl(static_cast<uint32_t>(value));
    std::memcpy(at, &ordered, sizeof ordered);
}

bool IsLoopback(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Compares every byte of `line`, so the time taken does not tell a client
// how much of a password line it has guessed.
bool BeginsWith(std::string_view chunk, std::string_view line) {
    if (chunk.size() < line.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < line.size(); ++i) difference |= static_cast<unsigned char>(chunk[i] ^ line[i]);
    return difference == 0;
}

// The next line of at most kMaxFileLine characters. The rest of a longer line
// is skipped, not taken for a line of its own.
bool NextLine(CStdFile& file, std::string& line) {
    if (file.IsEof()) return false;
    file.ReadLine(line, kMaxFileLine);
    std::string rest;
    while (!file.IsLineComplete() && !file.IsEof()) file.ReadLine(rest, kMaxFileLine);
    return true;
}

bool IsBlankOrComment(const std::string& line) {
    return line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos;
}

// The user file named by the first AuthUserFile line that holds a blank.
std::optional<std::string> UserFileName(CStdFile& access) {
    std::string line;
    while (NextLine(access, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.size() < kAuthUserFile.size() ||
            strncasecmp(line.c_str(), kAuthUserFile.data(), kAuthUserFile.size()) != 0)
            continue;
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) return platform::SettingPath(line.substr(blank + 1));
    }
    return std::nullopt;
}

bool LacksDescriptor(const CStdFile& file) { return file.GetLastError() == win::ERROR_TOO_MANY_OPEN_FILES; }

CMonitor::Admission UserFileAdmits(const std::string& name, std::string_view chunk) {
    CStdFile users(name, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!users.IsOpen()) return LacksDescriptor(users) ? CMonitor::Admission::Busy : CMonitor::Admission::Refused;
    std::string line;
    while (NextLine(users, line))
        if (!IsBlankOrComment(line) && BeginsWith(chunk, line)) return CMonitor::Admission::Admitted;
    return CMonitor::Admission::Refused;
}

bool AccessFileMissing() {
    std::error_code error;
    // A file that cannot even be looked at counts as present, so it locks out.
    return !std::filesystem::exists(CMonitor::kAccessFile, error) && !error;
}

} // namespace

CMonitor::CMonitor(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_Socket.SetSSL(false);
    m_StreamService = 1;
    m_TimeoutsOnConnectionTimer = true;
}

CConnection* CMonitor::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Monitor";
    connection->state = std::make_unique<MonitorSession>();
    return connection;
}

void CMonitor::CleanUpConnectionParam(CConnection* connection) {
    if (auto* session = connection->State<MonitorSession>()) session->StopListening();
}

int CMonitor::HandleConnection(CConnection* connection) {
    CStdSocket& socket = connection->clientSocket;
    auto* session = connection->State<MonitorSession>();
    if (socket.IsConnectionDropped()) return 0;

    char chunk[kMaxChunk];
    const int32_t got = socket.Read(chunk, kMaxChunk);
    if (got < 0) return connection->timer.Expired() ? 0 : 1;
    if (got == 0 || connection->timer.Expired()) return 0;
    connection->timer.Restart();

    if (!session->authorised) {
        session->authorised = GuardedLogin(connection, std::string_view(chunk, static_cast<size_t>(got)));
        if (!session->authorised) return 0;
    }
    return SendStatus(socket, *session) ? 1 : 0;
}

// With no access file there is no administration password: only clients on
// this machine get in then.
CMonitor::Admission CMonitor::Admit(const std::string& peerAddress, std::string_view chunk) {
    if (AccessFileMissing()) return IsLoopback(peerAddress) ? Admission::Admitted : Admission::Refused;
    CStdFile access(kAccessFile, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!access.IsOpen()) return LacksDescriptor(access) ? Admission::Busy : Admission::Refused;
    const std::optional<std::string> userFile = UserFileName(access);
    return userFile ? UserFileAdmits(*userFile, chunk) : Admission::Refused;
}

bool CMonitor::IsAdmitted(const std::string& peerAddress, std::string_view chunk) {
    return Admit(peerAddress, chunk) == Admission::Admitted;
}

// A password line that could not be checked for want of a descriptor is
// refused but counts as no guess: it would lock the administrator out.
bool CMonitor::GuardedLogin(CConnection* connection, std::string_view chunk) {
    if (IsLoginBlocked(connection, kAdminLoginEntry)) return false;
    const Admission admission = Admit(connection->peerAddress, chunk);
    if (admission == Admission::Admitted)
        ClearLoginFailures(connection, kAdminLoginEntry);
    else if (admission == Admission::Refused && !AccessFileMissing())
        AddLoginFailure(connection, kAdminLoginEntry);
    return admission == Admission::Admitted;
}

bool CMonitor::SendStatus(CStdSocket& socket, MonitorSession& session) {
    std::array<uint8_t, kStatusWithLinesSize> record{};
    PutNetworkLong(&record[kKindAt], kStatusKind);
    PutNetworkLong(&record[kConnectionsAt], g_ConnectionCount.load());
    PutNetworkLong(&record[kOnlineSecondsAt], CRasConnection::GetOnlineSeconds());
    PutNetworkLong(&record[kIdleCountdownAt], CRasConnection::GetIdleCountdown());
    std::string address = GetDialUpAddress();
    address.resize(std::min(address.size(), kAddressField - 1));
    PutNetworkLong(&record[kAddressLengthAt], static_cast<int32_t>(address.size()));
    std::memcpy(&record[kAddressAt], address.data(), address.size());

    size_t size = kStatusSize;
    if (const uint32_t count = session.TakePendingLines(&record[kLinesAt])) {
        PutNetworkLong(&record[kLinesKindAt], kLinesKind);
        PutNetworkLong(&record[kLineCountAt], static_cast<int32_t>(count));
        size = kStatusWithLinesSize;
    }
    return socket.Send(record.data(), static_cast<int64_t>(size)) >= 0;
}
