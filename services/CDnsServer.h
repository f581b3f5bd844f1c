#pragma once
// The DNS service of one adapter address. It answers the names of
// [HTTPHOST], [DNSUMLEITUNG] and the machine itself, forwards every other
// query to the upstream server (following referrals to other name servers),
// and looks for an upstream server through the root name servers when none
// is known. Only clients of the machine's own networks are served.
// One instance serves UDP, a second one on the same address and port TCP
// (two-byte length before each message, several queries per connection),
// which clients use once a UDP answer came truncated.
#include "foundation/ConfigFollower.h"
#include "foundation/ServiceKinds.h"
#include "services/CDnsBaseFunktion.h"
#include "services/DnsRequestState.h"
#include "services/DnsUpstream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct ServiceSite;
class ServiceTable;

class CDnsServer : public CDnsBaseFunktion {
public:
    // Upstream servers listen on this port.
    static constexpr uint16_t kUpstreamPort = 53;
    static constexpr int kAnswerTimeoutSeconds = 10;
    // One query goes upstream at most this often, and no longer than this
    // after its first sending.
    static constexpr int kMaxSends = 16;
    static constexpr std::chrono::seconds kMaxForwarding{30};
    // A TCP client that sends no whole query for this long is let go.
    static constexpr int kTcpIdleSeconds = 10;
    // Most datagrams one wake of the service reads before others have their turn.
    static constexpr int kDatagramsPerWake = 64;


    CDnsServer(uint32_t address, uint16_t port, Transport transport = Transport::kUdp);
    // Both services of an adapter: UDP and TCP. A port that fails does not
    // keep the other one from starting; each failure is reported.
    static void CreateServices(const ServiceSite& site, ServiceTable& table);
    ~CDnsServer() override;

    CConnection* CreateConnection() override;
    std::vector<CConnection*> TakeFurtherConnections() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    static void SetRedirectedName(const std::string& clientAddress, const std::string& hostName);
    // One raw "Dns.log" line for an answer relayed from upstream.
    static void WriteDnsLog(const std::string& clientAddress, const DnsMessage& message);

    // The addresses of a root hints file, in file order; empty when it is missing.
    static std::vector<std::string> ReadRootHints(const std::string& fileName);

private:
    enum State {
        kEnded = -1,
        kReceive = 0,
        kSendUpstream = 1,
        kWaitAnswer = 2,
        kWaitNameServer = 3,
        kResolveForwarder = 4,
        kFindUpstream = 5,
        kWaitDiscovery = 6,
        kWaitDiscoveryAddress = 7,
        kConnectTcp = 8,
        kWaitTcpAnswer = 9,
        kForward = 10, // a query taken with the datagrams goes upstream
        kClosed = -2, // over TCP: the connection ends (kEnded only ends its query)
    };

    int Step(CConnection* connection, DnsRequestState& request);
    void TakeDatagrams(CConnection* connection, DnsRequestState& request);
    // Reads one datagram and answers it here when it can; a query that must
    // go upstream is left in the record, in kForward. False when none waited.
    bool TakeDatagram(CConnection* connection, DnsRequestState& request);
    CConnection* FurtherConnection(const CConnection& first, std::unique_ptr<DnsRequestState> request);
    int ReceiveFrame(CConnection* connection, DnsRequestState& request);
    int HandleQuery(CConnection* connection, DnsRequestState& request, const uint8_t* data, size_t length);
    // True when the query is done with: answered here or refused. Otherwise
    // it is kept in the record to go upstream.
    bool AnswerHere(CConnection* connection, DnsRequestState& request, const uint8_t* data, size_t length);
    int Forward(CConnection* connection, DnsRequestState& request);
    int StartNextQuery(CConnection* connection, DnsRequestState& request);
    bool AnswerLocally(CConnection* connection, DnsRequestState& request, const uint8_t* received);
    bool AnswerReverse(CConnection* connection, DnsRequestState& request, const uint8_t* received);
    int StartForwarding(CConnection* connection, DnsRequestState& request);
    int ResolveForwarder(CConnection* connection, DnsRequestState& request);
    int SendUpstream(CConnection* connection, DnsRequestState& request);
    int WaitForAnswer(CConnection* connection, DnsRequestState& request);
    int TakeAnswer(CConnection* connection, DnsRequestState& request, uint8_t* data, size_t length,
                   const DnsMessage& message);
    int StartTcpUpstream(CConnection* connection, DnsRequestState& request, const std::string& server);
    int ConnectTcp(CConnection* connection, DnsRequestState& request);
    int WaitForTcpAnswer(CConnection* connection, DnsRequestState& request);
    void FollowReferral(DnsRequestState& request, const DnsMessage& message);
    int WaitForNameServer(DnsRequestState& request);
    int FindUpstream(CConnection* connection, DnsRequestState& request);
    int WaitForDiscovery(DnsRequestState& request);
    int WaitForDiscoveryAddress(DnsRequestState& request);

    bool IsExpectedAnswer(const DnsRequestState& request, const std::string& sender, uint16_t senderPort,
                          const uint8_t* buffer, const DnsMessage& message) const;
    bool IsOwnServer(const std::string& address) const;
    void AnswerServerFailure(CConnection* connection, const DnsRequestState& request);
    void SendToClient(CConnection* connection, const DnsRequestState& request, const uint8_t* data, size_t length);
    void StartSubQuery(DnsRequestState& request, const std::string& name, uint16_t type);
    // Once the sub-query may be deleted: its result ("" when it failed), and
    // the sub-query is gone. Nothing while it runs.
    static std::optional<std::string> TakeSubQueryResult(DnsRequestState& request);
    // A sub-query whose request ended before it did waits here until the
    // engine has let go of it.
    void Retire(std::unique_ptr<CDnsAbfrage> job);
    void DeleteRetiredJobs();

    void CreateSocket();
    // The upstream server to forward to: a "DnsServer" setting changed since
    // this service last took it replaces what the dial-up line or the root
    // servers gave, so a saved page applies at the next query.
    std::string CurrentForwarder();
    // The root servers of the "RootNsServers" file, read again when the
    // setting names another file; called with m_Lock held.
    void FollowRootHints();

    // [DNSPARAMETER] "DnsServer" and "RootNsServers" as the settings now
    // stand: looked up once per change of the settings, not per query.
    struct UpstreamSettings {
        std::string forwarder;
        std::string rootHintsFile;
    };
    static UpstreamSettings ReadUpstreamSettings(ConfigStore& config);
    std::shared_ptr<const UpstreamSettings> CurrentUpstreamSettings();
    ConfigFollower<UpstreamSettings> m_UpstreamSettings{&CDnsServer::ReadUpstreamSettings};

    uint32_t m_Address;
    uint16_t m_Port;
    bool m_OverTcp;
    std::string m_AddressText;

    std::mutex m_Lock; // the root servers, rootIndex, the upstream setting taken and the retired jobs
    std::string m_RootHintsFile;
    std::vector<std::string> m_RootServers;
    size_t m_RootIndex = 0;
    std::string m_UpstreamSetting;
    std::vector<std::unique_ptr<CDnsAbfrage>> m_Retired;
    // Made by the readiness wait's CreateConnection for TakeFurtherConnections;
    // only its thread touches them.
    std::vector<CConnection*> m_Further;
    // After the requests' records, which hold queries on it, are gone.
    DnsUpstream m_Upstream;
};
