/*
 * Answers DNS queries over UDP or TCP, with one object for each transport. Questions about local
 * names, and reverse questions about the server's own address, are answered from the
 * configuration; the others are relayed to an upstream server, and that server's answer goes back
 * under the client's identifier. A relayed query is a state machine: HandleConnection calls Step,
 * which runs the handler of the current state, and the handler's result is the next state. What
 * belongs to one query lives in its DnsRequestState, while m_Lock guards what queries share, such
 * as the retired jobs and the root server index. The forwarder in use is kept in g_DnsServer,
 * where a configured server and one found through the root servers take the same place.
 */
#include "services/CDnsServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/FileLines.h"
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/FileSystemNames.h"
#include "platform/HostNames.h"
#include "platform/NetworkInterfaces.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/EnglishDates.h"
#include "server/OwnNetworks.h"
#include "server/ProcessGlobals.h"
#include "server/RedirectedNameTable.h"
#include "server/ServerClock.h"
#include "server/ServiceTable.h"
#include "services/DnsServerAddressList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

namespace {

// Seconds. BuildLocalAnswer writes this into the lowest of the four time-to-live bytes and sets
// the other three to zero, so it must stay at 255 or below; a larger constant would not compile
// there.
constexpr uint32_t kLocalTtl = 60;
constexpr size_t kMaxHintLine = 1024;
const char* const kAnyAddress = "0.0.0.0";

std::string ConfigText(const char* section, const char* key) {
    std::string value;
    CConfig().GetValue(section, key, value);
    return value;
}

// With a null key GetValue delivers the section's key names as one comma-separated text. When it
// reports false the result is an empty list, so the callers' loops find no match.
std::vector<std::string> KeyNames(const char* section) {
    std::string list;
    std::vector<std::string> keys;
    if (CConfig().GetValue(section, nullptr, list)) StrSplit(list, keys, ",", true);
    return keys;
}

// Case does not count in DNS names. The lengths must be compared first, because the comparison
// covers only a.size() characters: without it "example.com" would match "example.com.au".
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


// The third header byte holds the flags, and 0x02 in it is the truncation bit. The caller must
// pass at least a whole header.
bool IsTruncated(const uint8_t* message) { return (message[2] & 0x02) != 0; }

// Reads what the stream has (never more than one largest message and its
// length) and takes a whole message out of `input`: 1 taken, 0 not yet
// whole, -1 the peer has closed.
int ReadStreamMessage(CStdSocket& socket, std::vector<uint8_t>& input, std::vector<uint8_t>& message) {
    // Tried before reading, because one read can bring several messages. Were the socket read
    // first, a second query already in `input` would wait for bytes the peer may never send.
    if (CDnsBaseFunktion::TakeStreamMessage(input, message)) return 1;
    // No whole message is buffered here, so `input` is shorter than one largest message with its
    // length and the room is at least one byte. That is why a read of 0 can be taken as the peer's
    // close and not as an empty request.
    const size_t room = CDnsBaseFunktion::kMaxStreamInput - input.size();
    const int32_t got = socket.Read(dns::ReceiveBuffer(), static_cast<uint32_t>(std::min(room, dns::kMaxMessage)));
    if (got == 0) return -1;
    // A negative result counts as nothing new; the caller's timer decides how long that may go on.
    if (got < 0) return 0;
    input.insert(input.end(), dns::ReceiveBuffer(), dns::ReceiveBuffer() + got);
    return CDnsBaseFunktion::TakeStreamMessage(input, message) ? 1 : 0;
}

// The local answer: the client's identifier, a response flag, the question,
// and one record of `answerType` with `data` (none when `data` is empty).
bool BuildLocalAnswer(const uint8_t* received, const std::string& name, uint16_t questionType,
                      uint16_t answerType, const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
    out.assign(dns::kHeaderSize, 0);
    out[0] = received[0];
    out[1] = received[1];
    out[2] = 0x80;
    // The question count stands at offset 4 and the answer count at offset 6. The authority and
    // additional counts behind them keep the zeros of the assign, as does the response code, so
    // the answer reports no error.
    dns::Write16(out.data() + 4, 1);
    dns::Write16(out.data() + 6, data.empty() ? 0 : 1);
    // The name goes directly behind the header, at offset 12, and the record below relies on that
    // position. On false `out` is left half built, so callers send it only after true.
    if (!CDnsBaseFunktion::EncodeName(name, out)) return false;
    const uint8_t question[] = {static_cast<uint8_t>(questionType >> 8), static_cast<uint8_t>(questionType), 0,
                                dns::kClassIn};
    out.insert(out.end(), question, question + sizeof question);
    if (data.empty()) return true;
    // 0xC0 0x0C is a compression pointer to offset 12, where the question's name begins, so the
    // name is not written twice. Type, class, time to live and data length follow, high byte
    // first. For an address the length bytes are 0 and 4, and the whole record takes 16 bytes.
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

CDnsServer::CDnsServer(uint32_t address, uint16_t port, Transport transport)
    : m_Address(address), m_Port(port), m_OverTcp(transport == Transport::kTcp),
      m_AddressText(platform::FormatIPv4(address)),
      m_Upstream(kUpstreamPort, [](int fd) { return g_Server && g_Server->WatchDrained(fd, &DnsUpstream::Drain); }) {
    CreateSocket();
    m_StreamService = m_OverTcp ? 1 : 0;
    m_RootHintsFile = ConfigText("DNSPARAMETER", "RootNsServers");
    m_RootServers = ReadRootHints(m_RootHintsFile);
    // The setting is kept beside g_DnsServer because the two can drift apart: discovery overwrites
    // g_DnsServer, and CurrentForwarder needs the text last read to notice that the configuration
    // itself has changed.
    m_UpstreamSetting = ConfigText("DNSPARAMETER", "DnsServer");
    g_DnsServer.Set(m_UpstreamSetting);
    // Done last, after the socket exists: a constructor that throws gets no destructor call, so an
    // address entered earlier would stay in the list. Only the UDP object enters it, and the
    // destructor removes it under the same condition.
    if (!m_OverTcp) DnsServerAddressList::Append(m_AddressText);
}

void CDnsServer::CreateSocket() {
    if (m_OverTcp) {
        m_Socket.Create(m_Address, m_Port, CStdSocket::kStream);
        m_Socket.Listen();
        return;
    }
    m_Socket.Create(m_Address, m_Port, CStdSocket::kDatagram);
    // On every address the answer must name, and come from, the one asked.
    m_Socket.NoteDestinations();
}

void CDnsServer::CreateServices(const ServiceSite& site, ServiceTable& table) {
    // Each transport that fails is reported with its own reason; the other
    // one still answers.
    const ServiceKind& kind = *ServiceKinds::Find("DnsServer");
    // UDP and TCP have separate port spaces, so both objects can use the same port number.
    for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
        try {
            table.Add(std::make_unique<CDnsServer>(site.address, site.port, transport));
        } catch (const CSocketError& error) {
            table.ReportStartFailure(kind, error, site.port, transport);
        }
    }
}

CDnsServer::~CDnsServer() {
    if (!m_OverTcp) DnsServerAddressList::Remove(m_AddressText);
    // The pass has drained its connections by now, so no job is stepped any more.
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Retired.clear();
}

// Collects the IPv4 addresses of a root hints file in file order. An empty file name gives an
// empty list, with which FindUpstream has no server to try.
std::vector<std::string> CDnsServer::ReadRootHints(const std::string& fileName) {
    std::vector<std::string> servers;
    if (fileName.empty()) return servers;
    ReadFileLines(platform::SettingPath(fileName), kMaxHintLine, [&servers](const std::string& line) {
        // Skips comments, and the records of the root itself, whose owner name is a single dot;
        // those carry server names and no addresses.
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
    // The line's time stamp and printable copies cost more than a forwarded
    // query's own work: made only when the line goes somewhere.
    if (!g_LogFile.IsRecorded("Dns.log")) return;
    // An empty record stands in for a missing question or answer, so the log line keeps its fields
    // in place.
    const DnsRecord none;
    const DnsRecord& question = message.questions.empty() ? none : message.questions.front();
    const DnsRecord& answer = message.answers.empty() ? none : message.answers.front();
    char line[1024];
    // The precisions bound the line: 64, 128 and twice 255 characters, up to 5 digits for the type
    // and 10 separators make 717 at most, well inside the 1024 bytes. Keep that sum in mind when
    // adding a field.
    std::snprintf(line, sizeof line, "%.64s %.128s \"%.255s\" %hu \"%.255s\"\r\n", clientAddress.c_str(),
                  AccessLogTime().c_str(), StrPrintable(question.name).c_str(), question.type,
                  StrPrintable(answer.data).c_str());
    g_LogFile.AddLine("Dns.log", line, true);
}

CConnection* CDnsServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Dns Server";
    auto request = std::make_unique<DnsRequestState>();
    // A TCP connection already knows its peer, and the query itself is read later by ReceiveFrame.
    // For UDP the addresses belong to each datagram and are filled in by TakeDatagram.
    if (m_OverTcp) {
        request->clientAddress = connection->peerAddress;
        request->clientPort = connection->peerPort;
        request->localAddress = connection->localAddress;
        connection->timer.Start(kTcpIdleSeconds);
    }
    // The record is not yet in connection->state at this point, so the functions called from here
    // must take it as an argument instead of fetching it from the connection.
    if (!m_OverTcp) TakeDatagrams(connection, *request);
    connection->state = std::move(request);
    return connection;
}

// On the readiness wait's thread: the waiting datagrams are read at once and
// queries of local names answered right here, which spares each one a
// hand-over to a worker. The first query to go upstream stays in the record
// for the connection's steps (without one the connection ends at its first);
// each further one gets a connection of its own, handed to the readiness
// wait with the first, so one wake takes the whole batch.
void CDnsServer::TakeDatagrams(CConnection* connection, DnsRequestState& request) {
    // Set beforehand, since TakeDatagram changes the state only for a query that has to go
    // upstream. A batch with no such query thus leaves an ended connection.
    request.state = kEnded;
    DeleteRetiredJobs();
    // The batch is one run, as a worker's step is: the configuration file's
    // status then comes from the watched status cache, once for the batch,
    // instead of a stat per datagram. What the socket calls report to it
    // concerns the service's own socket, which the readiness wait watches.
    StepActivity batch;
    StepActivity::Scope scope(batch);
    batch.BeginStep();
    std::unique_ptr<DnsRequestState> further;
    try {
        // The limit keeps a steady stream of datagrams from holding this thread; what is left
        // stays in the socket for the next wake.
        for (int taken = 0; taken < kDatagramsPerWake; ++taken) {
            // A record is used again until a query claims it. Say the first datagram is answered
            // here, the second and fourth must be forwarded, and the third is answered: the first
            // two use `request`, the third and fourth share one `further` record, which then moves
            // into its own connection. The move leaves `further` null, so the next datagram gets a
            // new record.
            if (request.state == kForward && !further) further = std::make_unique<DnsRequestState>();
            DnsRequestState& target = further ? *further : request;
            if (!TakeDatagram(connection, target)) break;
            if (further && further->state == kForward)
                m_Further.push_back(FurtherConnection(*connection, std::move(further)));
        }
    } catch (const CSocketError&) {
        // A datagram that can't be read or answered is lost like any datagram.
    }
    // Watched again by the next wait, which this thread leads: no wake needed.
    m_Busy = 0;
}

// True means a datagram was consumed, even one that was dropped, so the batch goes on. False ends
// the batch, because nothing is waiting or the socket was replaced.
bool CDnsServer::TakeDatagram(CConnection* connection, DnsRequestState& request) {
    const int32_t got = m_Socket.ReadFrom(dns::ReceiveBuffer(), static_cast<uint32_t>(dns::kMaxMessage));
    if (got == -2) { // an earlier answer was refused: the socket is made anew
        m_Socket.Close();
        CreateSocket();
        return false;
    }
    if (got < 0) return false;
    m_Socket.GetFromAddress(request.clientAddress, request.clientPort);
    // This address is needed twice: as the sender of the answer, and as the address given for a
    // local name that has none configured.
    if (!m_Socket.GetDestinationAddress(request.localAddress)) request.localAddress = connection->localAddress;
    if (!AnswerHere(connection, request, dns::ReceiveBuffer(), static_cast<size_t>(got))) request.state = kForward;
    return true;
}

// The client's address and port are found only in the request record, so just the name and the
// local end are copied from the first connection. The result is a bare pointer whose ownership
// passes on through m_Further and TakeFurtherConnections.
CConnection* CDnsServer::FurtherConnection(const CConnection& first, std::unique_ptr<DnsRequestState> request) {
    auto* connection = new CConnection(this);
    connection->name = first.name;
    connection->localAddress = first.localAddress;
    connection->localPort = first.localPort;
    connection->state = std::move(request);
    return connection;
}

// The exchange empties the member, so a connection is handed over only once.
std::vector<CConnection*> CDnsServer::TakeFurtherConnections() { return std::exchange(m_Further, {}); }

void CDnsServer::CleanUpConnectionParam(CConnection* connection) {
    auto* request = connection->State<DnsRequestState>();
    if (!request) return;
    // The job may still be running on another thread, so it can't be destroyed with its
    // connection. It moves to the retired list and is deleted there once it reports that it can
    // be.
    if (request->subQuery) Retire(std::move(request->subQuery));
    request->upstreamQuery.reset();
}

void CDnsServer::Retire(std::unique_ptr<CDnsAbfrage> job) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Retired.push_back(std::move(job));
}

// Called when new queries arrive, which keeps the list short without a timer of its own. Jobs
// still running stay for a later call, or for the destructor.
void CDnsServer::DeleteRetiredJobs() {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::erase_if(m_Retired, [](const std::unique_ptr<CDnsAbfrage>& job) { return job->IsDeletable(); });
}

// Answers 1 to be called again and 0 when the connection is finished. kEnded means that this query
// is done, which over TCP leads on to the next one; kClosed skips that and ends the connection.
int CDnsServer::HandleConnection(CConnection* connection) {
    DnsRequestState& request = *connection->State<DnsRequestState>();
    if (request.state < 0) return 0;
    int next = Step(connection, request);
    // A TCP client may send its next query once one is done with.
    if (next == kEnded && m_OverTcp) next = StartNextQuery(connection, request);
    request.state = next;
    return next < 0 ? 0 : 1;
}

int CDnsServer::Step(CConnection* connection, DnsRequestState& request) {
    switch (request.state) {
    case kReceive:
        // UDP queries never pass through this state, since TakeDatagrams has read them before the
        // first step.
        return m_OverTcp ? ReceiveFrame(connection, request) : kEnded;
    case kForward:
        return Forward(connection, request);
    case kSendUpstream:
        return SendUpstream(connection, request);
    case kWaitAnswer:
        return WaitForAnswer(connection, request);
    case kWaitNameServer:
        return WaitForNameServer(request);
    case kResolveForwarder:
        return ResolveForwarder(connection, request);
    case kFindUpstream:
        return FindUpstream(connection, request);
    case kWaitDiscovery:
        return WaitForDiscovery(request);
    case kWaitDiscoveryAddress:
        return WaitForDiscoveryAddress(request);
    case kConnectTcp:
        return ConnectTcp(connection, request);
    case kWaitTcpAnswer:
        return WaitForTcpAnswer(connection, request);
    default:
        return kEnded;
    }
}

// Everything tied to the finished query is reset; identifiers or servers left over would let an
// old answer pass for the new question. The client's address and clientInput stay on purpose,
// because the bytes of the next query may already be there. firstSend needs no reset: SendUpstream
// sets it while `sends` is 0.
int CDnsServer::StartNextQuery(CConnection* connection, DnsRequestState& request) {
    if (request.subQuery) Retire(std::move(request.subQuery));
    request.query.clear();
    request.questionName.clear();
    request.questionType = request.questionClass = 0;
    request.nameServers.clear();
    request.forwarder.clear();
    request.forwarderLookup.reset();
    request.originalId = 0;
    request.sentIds.clear();
    request.askedServers.clear();
    request.sends = 0;
    request.upstreamQuery.reset();
    request.upstream.Close();
    request.tcpServer.clear();
    request.upstreamInput.clear();
    connection->timer.Start(kTcpIdleSeconds);
    return kReceive;
}

// ---- state 0: the client's query ------------------------------------------------

int CDnsServer::ReceiveFrame(CConnection* connection, DnsRequestState& request) {
    std::vector<uint8_t> message;
    const int taken = ReadStreamMessage(connection->clientSocket, request.clientInput, message);
    if (taken < 0) return kClosed;
    // The idle time runs from the accept or from the end of the previous query, and incoming bytes
    // do not extend it. A client that sends its query in small pieces must finish within it.
    if (taken == 0) return connection->timer.Expired() ? kClosed : kReceive;
    DeleteRetiredJobs();
    return HandleQuery(connection, request, message.data(), message.size());
}

int CDnsServer::HandleQuery(CConnection* connection, DnsRequestState& request, const uint8_t* data, size_t length) {
    // AnswerHere makes the same check, but its true would become kEnded and keep the TCP
    // connection open for another query. Answering kClosed here ends it.
    if (!IsOnOwnNetworks(request.clientAddress)) return kClosed;
    return AnswerHere(connection, request, data, length) ? kEnded : Forward(connection, request);
}

// True means the query is finished, either answered or silently dropped. False means it has to go
// upstream, and then request.query and originalId are filled, on which Forward and the states
// after it depend.
bool CDnsServer::AnswerHere(CConnection* connection, DnsRequestState& request, const uint8_t* data, size_t length) {
    if (!IsOnOwnNetworks(request.clientAddress)) return true;
    // The length comes first because the other two tests read header bytes. Responses are dropped
    // so that two servers can't keep answering each other, and an opcode other than 0 is no
    // standard query.
    if (length < dns::kHeaderSize || dns::IsResponse(data) || dns::Opcode(data) != 0) return true;
    DnsMessage message;
    // The result is ignored on purpose: only the first question matters here, and it stays in the
    // list even when a later record can't be read.
    ParseMessage(data, length, message);
    if (message.questions.empty()) return true;
    const DnsRecord& question = message.questions.front();
    request.questionName = question.name;
    request.questionType = question.type;
    request.questionClass = question.rclass;

    if (AnswerLocally(connection, request, data)) return true;
    if (request.questionType == dns::kTypePtr && AnswerReverse(connection, request, data)) return true;

    // `data` points into the shared receive buffer or into a vector local to ReceiveFrame. Neither
    // outlives this step, so the query needs its own copy.
    request.query.assign(data, data + length);
    // Upstream the query travels under other identifiers; TakeAnswer writes this one back before
    // the client sees the answer.
    request.originalId = dns::Identifier(request.query.data());
    return false;
}

int CDnsServer::Forward(CConnection* connection, DnsRequestState& request) {
    CConfig config;
    if (config.GetLong("DNSPARAMETER", "DailForDns") == 1 || IsOnline()) {
        if (!DialOnDemand(0, 0, 0)) return kEnded;
        // The time spent in DialOnDemand is not counted against the waits that follow.
        connection->timer.Restart();
    }
    // With UseRas set and no connection up, the query is dropped without an answer. With UseRas 0
    // it goes on even when offline.
    if (!IsOnline() && config.GetLong("RASPARAMETER", "UseRas") != 0) return kEnded;
    return StartForwarding(connection, request);
}

// Looks for the name among the keys of HTTPHOST, then those of DNSUMLEITUNG, then as the machine's
// own name; the first match wins. Only DNSUMLEITUNG brings an address with it. False means the
// name is not local and nothing was sent.
bool CDnsServer::AnswerLocally(CConnection* connection, DnsRequestState& request, const uint8_t* received) {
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
    if (!IsDottedAddress(answerText)) answerText = request.localAddress;

    // Only an address question gets the address; any other type of a local
    // name has no record, which the client learns from an empty answer.
    std::vector<uint8_t> data;
    if (request.questionType == dns::kTypeA || request.questionType == dns::kTypeAny) {
        in_addr address{};
        inet_pton(AF_INET, answerText.c_str(), &address);
        // inet_pton leaves the address in network order, which is the order of the record's data,
        // so the four bytes are copied as they lie in memory.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
        data.assign(bytes, bytes + 4);
    }
    // The record's type is given as an address record and not taken from the question, since a
    // question for any type must still be answered with a concrete one.
    std::vector<uint8_t> answer;
    if (BuildLocalAnswer(received, request.questionName, request.questionType, dns::kTypeA, data, answer))
        SendToClient(connection, request, answer.data(), answer.size());
    SetRedirectedName(request.clientAddress, request.questionName);
    return true;
}

bool CDnsServer::AnswerReverse(CConnection* connection, DnsRequestState& request, const uint8_t* received) {
    const std::pair<std::string, std::string> pairs[] = {{"127.0.0.1", "localhost"},
                                                         {request.localAddress, g_LocalHostName}};
    for (const auto& [address, name] : pairs) {
        std::string reverse;
        if (!ReverseName(address, ".in-addr.arpa", reverse) || !SameName(reverse, request.questionName)) continue;
        std::vector<uint8_t> data;
        std::vector<uint8_t> answer;
        if (EncodeName(name, data) &&
            BuildLocalAnswer(received, request.questionName, dns::kTypePtr, dns::kTypePtr, data, answer))
            SendToClient(connection, request, answer.data(), answer.size());
        return true;
    }
    return false;
}

CDnsServer::UpstreamSettings CDnsServer::ReadUpstreamSettings(ConfigStore& config) {
    UpstreamSettings settings;
    config.GetValue("DNSPARAMETER", "DnsServer", settings.forwarder);
    config.GetValue("DNSPARAMETER", "RootNsServers", settings.rootHintsFile);
    return settings;
}

std::shared_ptr<const CDnsServer::UpstreamSettings> CDnsServer::CurrentUpstreamSettings() {
    CConfig config;
    return m_UpstreamSettings.Current(config);
}

std::string CDnsServer::CurrentForwarder() {
    // The text must be copied: the shared pointer returned is a temporary, and a reference into
    // its settings could dangle after this statement.
    const std::string setting = CurrentUpstreamSettings()->forwarder;
    std::lock_guard<std::mutex> guard(m_Lock);
    if (setting != m_UpstreamSetting) {
        m_UpstreamSetting = setting;
        g_DnsServer.Set(setting);
    }
    return g_DnsServer.Get();
}

// The caller must hold m_Lock, as FindUpstream does, because list and index are replaced together.
// An index kept from the old list could skip servers of the new one.
void CDnsServer::FollowRootHints() {
    const std::string file = CurrentUpstreamSettings()->rootHintsFile;
    if (file == m_RootHintsFile) return;
    m_RootHintsFile = file;
    m_RootServers = ReadRootHints(file);
    m_RootIndex = 0;
}

int CDnsServer::StartForwarding(CConnection* connection, DnsRequestState& request) {
    const std::string forwarder = CurrentForwarder();
    if (NoUpstream(forwarder)) {
        // Without a forwarder the root servers can help only while the line is up; offline the
        // client is told of the failure at once.
        if (IsOnline()) return kFindUpstream;
        AnswerServerFailure(connection, request);
        return kEnded;
    }
    if (IsDottedAddress(forwarder)) {
        request.forwarder = forwarder;
        return kSendUpstream;
    }
    // A forwarder given by name is looked up off the worker.
    request.forwarderLookup = CHostResolver::Start(forwarder, request.clientAddress);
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

bool CDnsServer::IsOwnServer(const std::string& address) const {
    // Upstream queries go to kUpstreamPort, so a server listening on another port can't be reached
    // by its own queries.
    if (m_Port != kUpstreamPort) return false;
    for (const std::string& own : DnsServerAddressList::Copy()) {
        if (own == address) return true;
        if (own == kAnyAddress && IsMachineAddress(address)) return true;
    }
    return false;
}

int CDnsServer::SendUpstream(CConnection* connection, DnsRequestState& request) {
    const auto now = platform::SteadyNow();
    // The limit is measured from the first send over all referrals together, so a long chain of
    // them can't renew it.
    if (request.sends == 0) request.firstSend = now;
    if (now - request.firstSend > kMaxForwarding) return kEnded;

    // Servers from a referral take precedence over the forwarder. This program's own addresses are
    // then removed, as a query sent there would come back as a new client query and be forwarded
    // again.
    std::vector<std::string> targets = request.nameServers;
    if (targets.empty()) targets.push_back(request.forwarder);
    std::erase_if(targets, [this](const std::string& target) { return IsOwnServer(target); });
    if (targets.empty()) return kEnded;

    // kMaxSends is a budget for the whole query, counted per server asked. With 3 sends left and 5
    // servers, the first 3 are asked. Because of this cut `sends` never passes kMaxSends, so the
    // difference can't become negative before its cast to an unsigned type.
    if (targets.size() > static_cast<size_t>(kMaxSends - request.sends))
        targets.resize(static_cast<size_t>(kMaxSends - request.sends));
    // Once the budget is used up nothing more is sent, but the query still waits below for an
    // answer to an earlier send.
    if (!targets.empty()) {
        if (!request.upstreamQuery)
            request.upstreamQuery = std::make_unique<DnsUpstreamQuery>(
                m_Upstream, connection->id,
                DnsUpstream::Question{request.questionName, request.questionType, request.questionClass});
        // Servers a referral named are no servers of ours: they must not
        // learn the ports the other queries wait on.
        const auto route = request.nameServers.empty() ? DnsUpstream::Route::kShared : DnsUpstream::Route::kOwnSocket;
        const auto id =
            request.upstreamQuery->Send(request.query, targets, GetDialUpAddress(), request.sentIds, route);
        if (!id) return kEnded;
        request.sentIds.push_back(*id);
        request.sends += static_cast<int>(targets.size());
        request.askedServers.insert(request.askedServers.end(), targets.begin(), targets.end());
        MarkDialUpActivity();
    }
    connection->timer.Start(kAnswerTimeoutSeconds);
    return kWaitAnswer;
}

// Accepts a message only when port, response flag, server, identifier and echoed question all fit
// what was asked. The buffer must hold a whole header, which the caller has to check first.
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

// The upstream sockets are read by the readiness wait, which hands this
// query the answers that match it and wakes its connection.
int CDnsServer::WaitForAnswer(CConnection* connection, DnsRequestState& request) {
    auto answer = request.upstreamQuery ? request.upstreamQuery->TakeAnswer() : std::nullopt;
    if (!answer) {
        const bool late = platform::SteadyNow() - request.firstSend > kMaxForwarding;
        if (connection->timer.Expired() || late) return kEnded;
        connection->activity.AwaitWake();
        return kWaitAnswer;
    }
    uint8_t* data = answer->message.data();
    const size_t length = answer->message.size();
    DnsMessage message;
    ParseMessage(data, length, message);
    MarkDialUpActivity();
    // A TCP client can take what did not fit into the datagram: the server
    // that answered is asked again over TCP. A UDP client gets the truncated
    // answer and asks over TCP itself.
    if (m_OverTcp && IsTruncated(data)) return StartTcpUpstream(connection, request, answer->sender);
    return TakeAnswer(connection, request, data, length, message);
}

int CDnsServer::TakeAnswer(CConnection* connection, DnsRequestState& request, uint8_t* data, size_t length,
                           const DnsMessage& message) {
    // No error and no answer record means either a referral or a name without such a record.
    // FollowReferral tells them apart: addresses lead to another send, a bare server name to a
    // sub-query, and with neither the empty answer goes to the client. Errors such as an unknown
    // name skip this and are passed on directly.
    if (dns::AnswerCount(data) == 0 && dns::ResponseCode(data) == 0) {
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
    dns::Write16(data, request.originalId);
    SendToClient(connection, request, data, length);
    return kEnded;
}

int CDnsServer::StartTcpUpstream(CConnection* connection, DnsRequestState& request, const std::string& server) {
    request.upstream.Close();
    // Port 0 leaves the choice of the local port to the system.
    request.upstream.Create(GetDialUpAddress(), 0, CStdSocket::kStream);
    request.tcpServer = server;
    request.upstreamInput.clear();
    request.upstream.Connect(server.c_str(), kUpstreamPort);
    connection->timer.Start(kAnswerTimeoutSeconds);
    return kConnectTcp;
}

int CDnsServer::ConnectTcp(CConnection* connection, DnsRequestState& request) {
    const int connected = request.upstream.IsConnected();
    if (connected < 0) return kEnded;
    if (connected == 0) return connection->timer.Expired() ? kEnded : kConnectTcp;
    // Under the identifier last sent: the answer is checked against it.
    std::vector<uint8_t> framed;
    FrameStreamMessage(request.query.data(), request.query.size(), framed);
    request.upstream.Send(framed.data(), static_cast<int64_t>(framed.size()));
    MarkDialUpActivity();
    return kWaitTcpAnswer;
}

int CDnsServer::WaitForTcpAnswer(CConnection* connection, DnsRequestState& request) {
    std::vector<uint8_t> answer;
    const int taken = ReadStreamMessage(request.upstream, request.upstreamInput, answer);
    if (taken < 0) return kEnded;
    // The timer still runs from StartTcpUpstream, so connecting and waiting for the answer share
    // one time limit.
    if (taken == 0) return connection->timer.Expired() ? kEnded : kWaitTcpAnswer;
    if (answer.size() < dns::kHeaderSize) return kEnded;
    DnsMessage message;
    ParseMessage(answer.data(), answer.size(), message);
    if (!IsExpectedAnswer(request, request.tcpServer, kUpstreamPort, answer.data(), message)) return kEnded;
    MarkDialUpActivity();
    // Closed before the answer is used, because a referral in it sends the query on by way of
    // SendUpstream.
    request.upstream.Close();
    return TakeAnswer(connection, request, answer.data(), answer.size(), message);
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
    // An earlier job may still be running, and assigning over the pointer would destroy it under
    // the thread that uses it.
    if (request.subQuery) Retire(std::move(request.subQuery));
    request.subQuery = std::make_unique<CDnsAbfrage>(name, type);
    // The queue gets a bare pointer while the request keeps the ownership, so the job has to live
    // until IsDeletable says otherwise.
    g_Server->QueueJob(request.subQuery.get(), "Dns Question");
}

// Keeps two cases apart: no value means the job is still running, an empty text means it failed.
// The caller must have started a sub-query. The job is released only after it has reported that it
// can be deleted.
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
    // The list is empty here, since TakeAnswer chooses this wait only without any address, so this
    // becomes the only server asked next.
    request.nameServers.push_back(address);
    return kSendUpstream;
}

// ---- states 5 to 7: finding an upstream server through the root servers --------

int CDnsServer::FindUpstream(CConnection* connection, DnsRequestState& request) {
    std::string root;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        FollowRootHints();
        // Each call takes the next root server. With two in the list, the first two calls try them
        // in turn; the third finds none, sets the index back to 0 for a later query, and ends this
        // one with a failure answer.
        if (m_RootIndex < m_RootServers.size()) root = m_RootServers[m_RootIndex++];
        else m_RootIndex = 0;
    }
    if (root.empty()) {
        if (request.subQuery) Retire(std::move(request.subQuery));
        // Clears the last root server tried, so that the next query starts discovery again instead
        // of using that one as its forwarder.
        g_DnsServer.Set("");
        AnswerServerFailure(connection, request);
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
    // An empty result means the sub-query gave no name through this root server, so the next one
    // is tried.
    if (nameServer.empty()) return kFindUpstream;
    // The answer is a name; the forwarder must be an address.
    StartSubQuery(request, nameServer, dns::kTypeA);
    return kWaitDiscoveryAddress;
}

int CDnsServer::WaitForDiscoveryAddress(DnsRequestState& request) {
    auto result = TakeSubQueryResult(request);
    if (!result) return kWaitDiscoveryAddress;
    const std::string address = *result;
    if (!IsDottedAddress(address)) return kFindUpstream;
    // From here on other queries use this server too and need no discovery of their own. The index
    // goes back to 0 so that a later discovery begins with the first root server.
    g_DnsServer.Set(address);
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_RootIndex = 0;
    }
    request.forwarder = address;
    return kSendUpstream;
}

// ---- the answer ---------------------------------------------------------------------

// A query nobody can be asked about: the client learns it at once instead of
// waiting for its own time-out.
void CDnsServer::AnswerServerFailure(CConnection* connection, const DnsRequestState& request) {
    constexpr uint8_t kRecursionDesired = 0x01, kRecursionAvailable = 0x80, kServerFailure = 2;
    std::vector<uint8_t> answer;
    // Empty data means no record is written, so the answer type 0 is never used. The query's bytes
    // are there because only queries AnswerHere has stored come this far.
    if (!BuildLocalAnswer(request.query.data(), request.questionName, request.questionType, 0, {}, answer)) return;
    // The client's recursion wish is echoed beside the response flag, giving 0x81 or 0x80. The
    // next byte becomes 0x82: recursion available, with response code 2.
    answer[2] |= request.query[2] & kRecursionDesired;
    answer[3] = kRecursionAvailable | kServerFailure;
    SendToClient(connection, request, answer.data(), answer.size());
}

void CDnsServer::SendToClient(CConnection* connection, const DnsRequestState& request, const uint8_t* data,
                              size_t length) {
    if (m_OverTcp) {
        // Length and message go out in a single call, so nothing else can come between them in the
        // stream.
        std::vector<uint8_t> framed;
        FrameStreamMessage(data, length, framed);
        connection->clientSocket.Send(framed.data(), static_cast<int64_t>(framed.size()));
        return;
    }
    // From the service's own socket: a second socket on the same address and
    // port would not be the one Linux delivers the client's next query to.
    // From the address asked, too: a client takes no answer from another one.
    if (m_Address == INADDR_ANY && !request.localAddress.empty())
        m_Socket.SendToFrom(request.clientAddress.c_str(), request.clientPort, data, static_cast<int64_t>(length),
                            request.localAddress);
    else
        m_Socket.SendTo(request.clientAddress.c_str(), request.clientPort, data, static_cast<int64_t>(length));
}
