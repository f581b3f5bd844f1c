#include "services/CDnsServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/FileLines.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/HostNames.h"
#include "platform/NetworkInterfaces.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/EnglishDates.h"
#include "server/OwnNetworks.h"
#include "server/ProcessGlobals.h"
#include "server/RedirectedNameTable.h"
#include "server/ServerClock.h"
#include "services/DnsServerAddressList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kLocalTtl = 60;
constexpr size_t kMaxHintLine = 1024;
const char* const kAnyAddress = "0.0.0.0";

std::string ConfigText(const char* section, const char* key) {
    std::string value;
    CConfig().GetValue(section, key, value);
    return value;
}

std::vector<std::string> KeyNames(const char* section) {
    std::string list;
    std::vector<std::string> keys;
    if (CConfig().GetValue(section, nullptr, list)) StrSplit(list, keys, ",", true);
    return keys;
}

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && StrCompareNoCase(a, b.c_str(), a.size()) == 0;
}

bool IsDottedAddress(const std::string& text) { return platform::ParseDottedIPv4(text).has_value(); }

// Loopback, or an address of one of the machine's interfaces.
bool IsMachineAddress(const std::string& text) {
    auto address = platform::ParseIPv4(text);
    if (!address) return false;
    if ((ntohl(*address) >> 24) == 127) return true;
    for (const auto& item : platform::ListInterfaceAddresses())
        if (item.address == *address) return true;
    return false;
}

bool NoUpstream(const std::string& forwarder) { return forwarder.empty() || forwarder == kAnyAddress; }

// The local answer: the client's identifier, a response flag, the question,
// and one record of `answerType` with `data` (none when `data` is empty).
bool BuildLocalAnswer(const uint8_t* received, const std::string& name, uint16_t questionType,
                      uint16_t answerType, const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
    out.assign(dns::kHeaderSize, 0);
    out[0] = received[0];
    out[1] = received[1];
    out[2] = 0x80;
    dns::Write16(out.data() + 4, 1);
    dns::Write16(out.data() + 6, data.empty() ? 0 : 1);
    if (!CDnsBaseFunktion::EncodeName(name, out)) return false;
    const uint8_t question[] = {static_cast<uint8_t>(questionType >> 8), static_cast<uint8_t>(questionType), 0,
                                dns::kClassIn};
    out.insert(out.end(), question, question + sizeof question);
    if (data.empty()) return true;
    const uint8_t record[] = {0xC0,
                              0x0C,
                              static_cast<uint8_t>(answerType >> 8),
                              static_cast<uint8_t>(answerType),
                              0,
                              dns::kClassIn,
                              0,
                              0,
                              0,
                              kLocalTtl,
                              static_cast<uint8_t>(data.size() >> 8),
                              static_cast<uint8_t>(data.size())};
    out.insert(out.end(), record, record + sizeof record);
    out.insert(out.end(), data.begin(), data.end());
    return true;
}

} // namespace

CDnsServer::CDnsServer(uint32_t address, uint16_t port)
    : m_Address(address), m_Port(port), m_AddressText(platform::FormatIPv4(address)),
      m_Random(std::random_device{}()) {
    m_Socket.Create(m_Address, m_Port, CStdSocket::kDatagram);
    m_StreamService = 0;
    m_RootServers = ReadRootHints(ConfigText("DNSPARAMETER", "RootNsServers"));
    g_DnsServer.Set(ConfigText("DNSPARAMETER", "DnsServer"));
    DnsServerAddressList::Append(m_AddressText);
}

CDnsServer::~CDnsServer() {
    DnsServerAddressList::Remove(m_AddressText);
    // The pass has drained its connections by now, so no job is stepped any more.
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Retired.clear();
}

std::vector<std::string> CDnsServer::ReadRootHints(const std::string& fileName) {
    std::vector<std::string> servers;
    if (fileName.empty()) return servers;
    ReadFileLines(fileName, kMaxHintLine, [&servers](const std::string& line) {
        if (line.empty() || line[0] == ';' || line[0] == '.') return;
        const size_t lastDot = line.rfind('.');
        if (lastDot == std::string::npos) return;
        size_t end = lastDot + 1;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        const std::string head = line.substr(0, end);
        const size_t blank = head.find_last_of(" \t");
        if (blank == std::string::npos) return;
        const std::string address = head.substr(blank + 1);
        if (IsDottedAddress(address)) servers.push_back(address);
    });
    return servers;
}

void CDnsServer::SetRedirectedName(const std::string& clientAddress, const std::string& hostName) {
    RedirectedNameTable::Set(clientAddress, hostName);
}

void CDnsServer::WriteDnsLog(const std::string& clientAddress, const DnsMessage& message) {
    const DnsRecord none;
    const DnsRecord& question = message.questions.empty() ? none : message.questions.front();
    const DnsRecord& answer = message.answers.empty() ? none : message.answers.front();
    char line[1024];
    std::snprintf(line, sizeof line, "%.64s %.128s \"%.255s\" %hu \"%.255s\"\r\n", clientAddress.c_str(),
                  AccessLogTime().c_str(), StrPrintable(question.name).c_str(), question.type,
                  StrPrintable(answer.data).c_str());
    g_LogFile.AddLine("Dns.log", line, true);
}

CConnection* CDnsServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Dns Server";
    connection->state = std::make_unique<DnsRequestState>();
    return connection;
}

void CDnsServer::CleanUpConnectionParam(CConnection* connection) {
    auto* request = connection->State<DnsRequestState>();
    if (request && request->subQuery) Retire(std::move(request->subQuery));
}

void CDnsServer::Retire(std::unique_ptr<CDnsAbfrage> job) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Retired.push_back(std::move(job));
}

void CDnsServer::DeleteRetiredJobs() {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::erase_if(m_Retired, [](const std::unique_ptr<CDnsAbfrage>& job) { return job->IsDeletable(); });
}

int CDnsServer::HandleConnection(CConnection* connection) {
    DnsRequestState& request = *connection->State<DnsRequestState>();
    switch (request.state) {
    case kReceive:
        request.state = Receive(connection, request);
        break;
    case kSendUpstream:
        request.state = SendUpstream(connection, request);
        break;
    case kWaitAnswer:
        request.state = WaitForAnswer(connection, request);
        break;
    case kWaitNameServer:
        request.state = WaitForNameServer(request);
        break;
    case kResolveForwarder:
        request.state = ResolveForwarder(connection, request);
        break;
    case kFindUpstream:
        request.state = FindUpstream(request);
        break;
    case kWaitDiscovery:
        request.state = WaitForDiscovery(request);
        break;
    case kWaitDiscoveryAddress:
        request.state = WaitForDiscoveryAddress(connection, request);
        break;
    default:
        return 0;
    }
    return request.state == kEnded ? 0 : 1;
}

// ---- state 0: the client's query ------------------------------------------------

int CDnsServer::Receive(CConnection* connection, DnsRequestState& request) {
    std::vector<uint8_t> buffer(dns::kMaxMessage);
    const int32_t got =
        ReadServiceDatagram(buffer.data(), static_cast<uint32_t>(buffer.size()), request.clientAddress,
                            request.clientPort, [this] { m_Socket.Create(m_Address, m_Port, CStdSocket::kDatagram); });
    if (got == 0) return kEnded;
    DeleteRetiredJobs();
    buffer.resize(static_cast<size_t>(got));

    if (!IsOnOwnNetworks(request.clientAddress)) return kEnded;
    if (buffer.size() < dns::kHeaderSize || dns::IsResponse(buffer.data()) || dns::Opcode(buffer.data()) != 0)
        return kEnded;
    DnsMessage message;
    ParseMessage(buffer.data(), buffer.size(), message);
    if (message.questions.empty()) return kEnded;
    const DnsRecord& question = message.questions.front();
    request.questionName = question.name;
    request.questionType = question.type;
    request.questionClass = question.rclass;

    if (AnswerLocally(connection, request, buffer)) return kEnded;
    if (request.questionType == dns::kTypePtr && AnswerReverse(connection, request, buffer)) return kEnded;

    request.query = std::move(buffer);
    request.originalId = dns::Identifier(request.query.data());

    CConfig config;
    if (config.GetLong("DNSPARAMETER", "DailForDns") == 1 || IsOnline()) {
        if (!DialOnDemand(0, 0, 0)) return kEnded;
        connection->timer.Restart();
    }
    if (!IsOnline() && config.GetLong("RASPARAMETER", "UseRas") != 0) return kEnded;
    return StartForwarding(request);
}

bool CDnsServer::AnswerLocally(CConnection* connection, DnsRequestState& request,
                               const std::vector<uint8_t>& received) {
    std::string answerText;
    bool found = false;
    for (const std::string& key : KeyNames("HTTPHOST"))
        if ((found = SameName(key, request.questionName))) break;
    if (!found) {
        for (const std::string& key : KeyNames("DNSUMLEITUNG")) {
            if (!(found = SameName(key, request.questionName))) continue;
            answerText = ConfigText("DNSUMLEITUNG", key.c_str());
            StrTrim(answerText);
            break;
        }
    }
    if (!found) found = !g_LocalHostName.empty() && SameName(g_LocalHostName, request.questionName);
    if (!found) return false;
    if (!IsDottedAddress(answerText)) answerText = connection->localAddress;

    // Only an address question gets the address; any other type of a local
    // name has no record, which the client learns from an empty answer.
    std::vector<uint8_t> data;
    if (request.questionType == dns::kTypeA || request.questionType == dns::kTypeAny) {
        in_addr address{};
        inet_pton(AF_INET, answerText.c_str(), &address);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
        data.assign(bytes, bytes + 4);
    }
    std::vector<uint8_t> answer;
    if (BuildLocalAnswer(received.data(), request.questionName, request.questionType, dns::kTypeA, data, answer))
        SendToClient(request, answer.data(), answer.size());
    SetRedirectedName(request.clientAddress, request.questionName);
    return true;
}

bool CDnsServer::AnswerReverse(CConnection* connection, DnsRequestState& request,
                               const std::vector<uint8_t>& received) {
    const std::pair<std::string, std::string> pairs[] = {{"127.0.0.1", "localhost"},
                                                         {connection->localAddress, g_LocalHostName}};
    for (const auto& [address, name] : pairs) {
        std::string reverse;
        if (!ReverseName(address, ".in-addr.arpa", reverse) || !SameName(reverse, request.questionName)) continue;
        std::vector<uint8_t> data;
        std::vector<uint8_t> answer;
        if (EncodeName(name, data) &&
            BuildLocalAnswer(received.data(), request.questionName, dns::kTypePtr, dns::kTypePtr, data, answer))
            SendToClient(request, answer.data(), answer.size());
        return true;
    }
    return false;
}

int CDnsServer::StartForwarding(DnsRequestState& request) {
    const std::string forwarder = g_DnsServer.Get();
    if (NoUpstream(forwarder)) {
        if (IsOnline()) return kFindUpstream;
        AnswerServerFailure(request);
        return kEnded;
    }
    if (IsDottedAddress(forwarder)) {
        request.forwarder = forwarder;
        return kSendUpstream;
    }
    // A forwarder given by name is looked up off the worker.
    request.forwarderLookup = CHostResolver::Start(forwarder);
    return kResolveForwarder;
}

int CDnsServer::ResolveForwarder(CConnection* connection, DnsRequestState& request) {
    if (!request.forwarderLookup->Done()) return connection->timer.Expired() ? kEnded : kResolveForwarder;
    if (!request.forwarderLookup->Found()) return kEnded;
    request.forwarder = platform::FormatIPv4(request.forwarderLookup->Address());
    request.forwarderLookup.reset();
    return kSendUpstream;
}

// ---- states 1 to 3: upstream --------------------------------------------------

uint16_t CDnsServer::NextQueryId(const DnsRequestState& request) {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::uniform_int_distribution<int> any(1, 0xFFFF);
    uint16_t id = 0;
    do {
        id = static_cast<uint16_t>(any(m_Random));
    } while (std::find(request.sentIds.begin(), request.sentIds.end(), id) != request.sentIds.end());
    return id;
}

bool CDnsServer::IsOwnServer(const std::string& address) const {
    if (m_Port != kUpstreamPort) return false;
    for (const std::string& own : DnsServerAddressList::Copy()) {
        if (own == address) return true;
        if (own == kAnyAddress && IsMachineAddress(address)) return true;
    }
    return false;
}

int CDnsServer::SendUpstream(CConnection* connection, DnsRequestState& request) {
    const auto now = platform::SteadyNow();
    if (request.sends == 0) request.firstSend = now;
    if (now - request.firstSend > kMaxForwarding) return kEnded;

    std::vector<std::string> targets = request.nameServers;
    if (targets.empty()) targets.push_back(request.forwarder);
    std::erase_if(targets, [this](const std::string& target) { return IsOwnServer(target); });
    if (targets.empty()) return kEnded;

    if (!connection->clientSocket.IsOpen())
        connection->clientSocket.Create(GetDialUpAddress(), 0, CStdSocket::kDatagram);
    const uint16_t id = NextQueryId(request);
    dns::Write16(request.query.data(), id);
    request.sentIds.push_back(id);
    for (const std::string& target : targets) {
        if (request.sends >= kMaxSends) break;
        ++request.sends;
        request.askedServers.push_back(target);
        connection->clientSocket.SendTo(target.c_str(), kUpstreamPort, request.query.data(),
                                        static_cast<int64_t>(request.query.size()));
        MarkDialUpActivity();
    }
    connection->timer.Start(kAnswerTimeoutSeconds);
    return kWaitAnswer;
}

bool CDnsServer::IsExpectedAnswer(const DnsRequestState& request, const std::string& sender, uint16_t senderPort,
                                  const uint8_t* buffer, const DnsMessage& message) const {
    if (senderPort != kUpstreamPort || !dns::IsResponse(buffer)) return false;
    if (std::find(request.askedServers.begin(), request.askedServers.end(), sender) == request.askedServers.end())
        return false;
    const uint16_t id = dns::Identifier(buffer);
    if (std::find(request.sentIds.begin(), request.sentIds.end(), id) == request.sentIds.end()) return false;
    if (message.questions.empty()) return false;
    const DnsRecord& question = message.questions.front();
    return question.type == request.questionType && question.rclass == request.questionClass &&
           SameName(question.name, request.questionName);
}

int CDnsServer::WaitForAnswer(CConnection* connection, DnsRequestState& request) {
    CStdSocket& socket = connection->clientSocket;
    if (!socket.ReadSelect(0)) {
        const bool late = platform::SteadyNow() - request.firstSend > kMaxForwarding;
        return connection->timer.Expired() || late ? kEnded : kWaitAnswer;
    }
    std::vector<uint8_t> buffer(dns::kMaxMessage);
    const int32_t got = socket.ReadFrom(buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (got < 1) return kEnded;
    buffer.resize(static_cast<size_t>(got));
    std::string sender;
    uint16_t senderPort = 0;
    socket.GetFromAddress(sender, senderPort);
    if (buffer.size() < dns::kHeaderSize) return kWaitAnswer;
    DnsMessage message;
    ParseMessage(buffer.data(), buffer.size(), message);
    // Anything else is a stray or forged datagram: the real answer may still come.
    if (!IsExpectedAnswer(request, sender, senderPort, buffer.data(), message)) return kWaitAnswer;
    MarkDialUpActivity();

    if (dns::AnswerCount(buffer.data()) == 0 && dns::ResponseCode(buffer.data()) == 0) {
        FollowReferral(request, message);
        if (!request.nameServers.empty()) return kSendUpstream;
        if (request.subQuery) return kWaitNameServer;
    } else {
        try {
            WriteDnsLog(request.clientAddress, message);
        } catch (...) {
            // The answer still goes to the client.
        }
    }
    dns::Write16(buffer.data(), request.originalId);
    SendToClient(request, buffer.data(), buffer.size());
    return kEnded;
}

void CDnsServer::FollowReferral(DnsRequestState& request, const DnsMessage& message) {
    request.nameServers.clear();
    const DnsRecord* firstNs = nullptr;
    for (const DnsRecord& ns : message.authority) {
        if (ns.type != dns::kTypeNs || ns.rclass != dns::kClassIn) continue;
        if (!firstNs) firstNs = &ns;
        for (const DnsRecord& glue : message.additional) {
            if (glue.type != dns::kTypeA || glue.rclass != dns::kClassIn || !SameName(glue.name, ns.data)) continue;
            if (glue.data[0]) request.nameServers.push_back(glue.data);
            break;
        }
    }
    if (request.nameServers.empty() && firstNs && firstNs->data[0])
        StartSubQuery(request, firstNs->data, dns::kTypeA);
}

void CDnsServer::StartSubQuery(DnsRequestState& request, const std::string& name, uint16_t type) {
    if (request.subQuery) Retire(std::move(request.subQuery));
    request.subQuery = std::make_unique<CDnsAbfrage>(name, type);
    g_Server->QueueJob(request.subQuery.get(), "Dns Question");
}

std::optional<std::string> CDnsServer::TakeSubQueryResult(DnsRequestState& request) {
    if (!request.subQuery->IsDeletable()) return std::nullopt;
    std::string result = request.subQuery->HasFailed() ? std::string() : request.subQuery->GetResult();
    request.subQuery.reset();
    return result;
}

int CDnsServer::WaitForNameServer(DnsRequestState& request) {
    auto result = TakeSubQueryResult(request);
    if (!result) return platform::SteadyNow() - request.firstSend > kMaxForwarding ? kEnded : kWaitNameServer;
    const std::string address = *result;
    // A sub-query whose first answer is no address (a CNAME) gives nothing to send to.
    if (!IsDottedAddress(address)) return kEnded;
    request.nameServers.push_back(address);
    return kSendUpstream;
}

// ---- states 5 to 7: finding an upstream server through the root servers --------

int CDnsServer::FindUpstream(DnsRequestState& request) {
    std::string root;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_RootIndex < m_RootServers.size()) root = m_RootServers[m_RootIndex++];
        else m_RootIndex = 0;
    }
    if (root.empty()) {
        if (request.subQuery) Retire(std::move(request.subQuery));
        g_DnsServer.Set("");
        AnswerServerFailure(request);
        return kEnded;
    }
    g_DnsServer.Set(root);
    // The name server of the line's own reverse zone, asked through this
    // server and so through the root server just set.
    StartSubQuery(request, GetDialUpAddress(), dns::kTypeNs);
    return kWaitDiscovery;
}

int CDnsServer::WaitForDiscovery(DnsRequestState& request) {
    auto result = TakeSubQueryResult(request);
    if (!result) return kWaitDiscovery;
    const std::string nameServer = *result;
    if (nameServer.empty()) return kFindUpstream;
    // The answer is a name; the forwarder must be an address.
    StartSubQuery(request, nameServer, dns::kTypeA);
    return kWaitDiscoveryAddress;
}

int CDnsServer::WaitForDiscoveryAddress(CConnection* connection, DnsRequestState& request) {
    auto result = TakeSubQueryResult(request);
    if (!result) return kWaitDiscoveryAddress;
    const std::string address = *result;
    if (!IsDottedAddress(address)) return kFindUpstream;
    g_DnsServer.Set(address);
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_RootIndex = 0;
    }
    request.forwarder = address;
    connection->clientSocket.Close();
    return kSendUpstream;
}

// ---- the answer ---------------------------------------------------------------------

// A query nobody can be asked about: the client learns it at once instead of
// waiting for its own time-out.
void CDnsServer::AnswerServerFailure(const DnsRequestState& request) {
    constexpr uint8_t kRecursionDesired = 0x01, kRecursionAvailable = 0x80, kServerFailure = 2;
    std::vector<uint8_t> answer;
    if (!BuildLocalAnswer(request.query.data(), request.questionName, request.questionType, 0, {}, answer)) return;
    answer[2] |= request.query[2] & kRecursionDesired;
    answer[3] = kRecursionAvailable | kServerFailure;
    SendToClient(request, answer.data(), answer.size());
}

void CDnsServer::SendToClient(const DnsRequestState& request, const uint8_t* data, size_t length) {
    // From the service's own socket: a second socket on the same address and
    // port would not be the one Linux delivers the client's next query to.
    m_Socket.SendTo(request.clientAddress.c_str(), request.clientPort, data, static_cast<int64_t>(length));
}
