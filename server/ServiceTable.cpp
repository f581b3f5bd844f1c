#include "server/ServiceTable.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/CStdSocket.h"
#include "foundation/ServicePorts.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "platform/WinsockConstants.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "server/ProcessGlobals.h"
#include "server/StartSettings.h"

#include <arpa/inet.h>

#include <string_view>

namespace {

const char* const kServerLog = "Server.log";
const char* const kLoopback = "127.0.0.1";
const char* const kAnyAddress = "0.0.0.0";

std::map<std::string, ServiceFactory>& Factories() {
    static std::map<std::string, ServiceFactory> factories;
    return factories;
}

// The reason of a failed start in words, for the codes a start meets.
std::string StartErrorReason(int32_t code, uint16_t port) {
    switch (code) {
    case win::WSAEACCES:
        return port && port < 1024 ? "needs root or CAP_NET_BIND_SERVICE" : "permission denied";
    case win::WSAEADDRNOTAVAIL: return "this machine has no such address";
    case win::WSAEMFILE: return "too many open files";
    case win::WSAENOBUFS: return "out of memory";
    case CStdSocket::kSslNotReady: return "TLS is not loaded";
    default: return "socket error " + std::to_string(code);
    }
}

// A port another socket holds; not a datagram port refused for want of the
// right, which the socket layer reports with the same number.
bool IsPortInUse(const CSocketError& error) {
    return error.GetErrorCode() == win::WSAEADDRINUSE && error.GetLastSocketError() != win::WSAEACCES;
}

} // namespace

void ServiceTable::SetFactory(const std::string& key, ServiceFactory factory) { Factories()[key] = std::move(factory); }

std::vector<ServiceTable::PortKey> ServiceTable::PortKeys() {
    std::vector<PortKey> keys;
    for (const ServiceKind* kind : ServiceKinds::AllKinds())
        if (kind->portKey) keys.push_back({kind->portKey, kind->defaultPort});
    return keys;
}

uint16_t ServiceTable::PortFor(CConfig& config, const char* portKey, uint16_t defaultPort) {
    if (!portKey) return defaultPort;
    return StartSettings::Port(config, "PORTNUMBERS", portKey, defaultPort);
}

uint16_t ServiceTable::ConfigPort(CConfig& config) {
    return PortFor(config, ServiceKinds::kConfigWeb.portKey, ServiceKinds::kConfigWeb.defaultPort);
}

std::vector<std::string> ReadAdapterList(CConfig& config) {
    std::string list;
    config.GetValue("SERVERADAPTER", "ServerIp", list);
    return AdapterTexts(list);
}

ServiceTable::ServiceTable(CServer& server) : m_Server(server) {}

ServiceTable::~ServiceTable() { DeleteAll(); }

void ServiceTable::Add(std::unique_ptr<CServerFunktion> service) {
    m_Server.AddFunktion(service.get());
    m_Services.push_back({std::move(service), m_CurrentKind ? m_CurrentKind->key : ""});
}

void ServiceTable::DeleteAll() {
    // Created first, deleted first; all of them go before the next pass.
    for (auto& created : m_Services) created.service.reset();
    m_Services.clear();
}

void ServiceTable::Forget() {
    for (auto& created : m_Services) (void)created.service.release();
    m_Services.clear();
}

void ServiceTable::CreateKind(const ServiceKind& kind, const ServiceSite& site) {
    auto factory = Factories().find(kind.key);
    if (factory == Factories().end()) {
        std::string line = std::string("Dienst ") + kind.key + " ist in dieser Version nicht verf\xFCgbar.";
        g_LogFile.AddLine(kServerLog, line.c_str());
        return;
    }
    m_CurrentKind = &kind;
    m_CurrentSite = &site;
    try {
        factory->second(site, *this);
    } catch (const CSocketError& error) {
        ReportStartFailure(kind, error, site.port, kind.transport);
    }
    m_CurrentKind = nullptr;
    m_CurrentSite = nullptr;
}

std::string ServiceTable::OwnServiceOn(uint16_t port, Transport transport) {
    const std::string address = m_CurrentSite ? m_CurrentSite->adapterText : kLoopback;
    for (Created& created : m_Services) {
        CStdSocket* socket = created.service ? created.service->GetSocket() : nullptr;
        std::string bound;
        uint16_t boundPort = 0;
        try {
            if (!socket || !socket->GetLocalAddress(bound, boundPort) || boundPort != port) continue;
        } catch (const CSocketError&) {
            continue; // a service without a socket of its own holds no port
        }
        // A TCP port is not held by a service on the UDP port of that number.
        const Transport held = socket->GetType() == CStdSocket::kStream ? Transport::kTcp : Transport::kUdp;
        if (!SharesTransport(held, transport)) continue;
        if (bound == address || bound == kAnyAddress || address == kAnyAddress) return created.kindKey;
    }
    return {};
}

std::string ServiceTable::StartErrorNote(const CSocketError& error, uint16_t port, Transport transport) {
    const std::string address = m_CurrentSite ? m_CurrentSite->adapterText : std::string();
    std::string where = address.empty() ? std::string() : address + " ";
    where += TransportName(transport);
    if (port) where += " port " + std::to_string(port);
    const int32_t code = error.GetErrorCode();
    if (!error.GetReason().empty()) return where + ": " + error.GetReason();
    // inet_addr of a text that is no address gives no address at all.
    if (code == win::WSAEADDRNOTAVAIL && !address.empty() && !platform::ParseDottedIPv4(address))
        return where + ": \"" + address + "\" in [SERVERADAPTER] ServerIp is no IPv4 address";
    if (IsPortInUse(error)) {
        const std::string owner = OwnServiceOn(port, transport);
        return where + ": in use by " + (owner.empty() ? std::string("another program") : "this daemon's " + owner);
    }
    // A datagram port refused for want of the right is reported as 10048;
    // its reason is the system's own code.
    const int32_t cause = code == win::WSAEADDRINUSE ? error.GetLastSocketError() : code;
    return where + ": " + StartErrorReason(cause, port);
}

void ServiceTable::ReportStartFailure(const ServiceKind& kind, const CSocketError& error, uint16_t port,
                                      Transport transport) {
    const char* text = kind.errorTextNumber ? CLanguage::GetText(kind.errorTextNumber, kind.errorText) : kind.errorText;
    g_LogFile.AddLineInt(kServerLog, text, error.GetErrorCode());
    g_LogFile.AddLine(kServerLog, StrPrintable(std::string(kind.key) + " " + StartErrorNote(error, port, transport)));
    ++m_StartFailures;
    if (IsPortInUse(error)) ++m_PortsInUse;
}

void ServiceTable::CreateAll(CConfig& config, bool debugMode) {
    // The places the pages and ixta-ini check, so a port they take is a port the daemon opens.
    for (const ServicePlace& place : PlaceServices(StoredPortSettings(config))) {
        const ServiceSite site{inet_addr(place.adapter.c_str()), place.adapter, place.port};
        CreateKind(*place.kind, site);
        if (place.kind == &ServiceKinds::kConfigWeb) g_DebugMode = debugMode;
    }
}
