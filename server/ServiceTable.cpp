#include "server/ServiceTable.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/CStdSocket.h"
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

bool SwitchOn(CConfig& config, const std::string& section, const char* key) {
    return config.GetLong(section.c_str(), key) == 1;
}

// The reason of a failed start in words, for the codes a start meets.
std::string StartErrorReason(int32_t code, uint16_t port) {
    switch (code) {
    case win::WSAEADDRINUSE: return "in use";
    case win::WSAEACCES:
        return port && port < 1024 ? "needs root or CAP_NET_BIND_SERVICE" : "permission denied";
    case win::WSAEADDRNOTAVAIL: return "this machine has no such address";
    case win::WSAEMFILE: return "too many open files";
    case win::WSAENOBUFS: return "out of memory";
    case CStdSocket::kSslNotReady: return "TLS is not loaded";
    default: return "socket error " + std::to_string(code);
    }
}

} // namespace

const ServiceKind ServiceTable::kRemote{"Remote", nullptr, 4295, 201,
                                        "Netzwerks - Fehler: %i aufgetreten beim Start des Remote-Ports."};
const ServiceKind ServiceTable::kMonitor{"Monitor", nullptr, 4295, 202,
                                         "Netzwerks - Fehler: %i aufgetreten beim Start des Monitor-Ports."};
const ServiceKind ServiceTable::kConfigWeb{"ConfigWeb", nullptr, 2506, 203,
                                           "Netzwerks - Fehler: %i aufgetreten beim Start des Konfigurations-Ports."};

const std::vector<ServiceKind>& ServiceTable::AdapterKinds() {
    static const std::vector<ServiceKind> kinds{
        {"HttpServer", "HttpPort", 80, 204, "Netzwerks - Fehler: %i aufgetreten beim Start des Http-Ports."},
        {"HttpsServer", "HttpsPort", 443, 220, "Netzwerks - Fehler: %i aufgetreten beim Start des Https-Ports."},
        {"FtpServer", "FtpPort", 21, 205, "Netzwerks - Fehler: %i aufgetreten beim Start des Ftp-Ports."},
        {"FtpsServer", "FtpsPort", 990, 224, "Netzwerks - Fehler: %i aufgetreten beim Start des FtpS-Ports."},
        {"DnsServer", "DnsPort", 53, 206, "Netzwerks - Fehler: %i aufgetreten beim Start des Dns-Ports."},
        {"FtpGateway", "FtpGatePort", 2121, 207,
         "Netzwerks - Fehler: %i aufgetreten beim Start des Ftp-Gatway-Ports."},
        {"TelnetGateway", "TelnetGatePort", 23, 208,
         "Netzwerks - Fehler: %i aufgetreten beim Start des Telenet-Gatways-Ports."},
        {"ProxyServer", "ProxyServerPort", 8080, 209,
         "Netzwerks - Fehler: %i aufgetreten beim Start des Proxy-Ports."},
        {"SocksServer", "SocksServerPort", 1080, 210,
         "Netzwerks - Fehler: %i aufgetreten beim Start des Socks-Ports."},
        {"PopServer", "PopServerPort", 110, 211, "Netzwerks - Fehler: %i aufgetreten beim Start des Pop3-Port."},
        {"PopsServer", "PopsServerPort", 995, 221, "Netzwerks - Fehler: %i aufgetreten beim Start des Pop3s-Port."},
        {"SmtpServer", "SmtpServerPort", 25, 212, "Netzwerks - Fehler: %i aufgetreten beim Start des Smtp-Ports."},
        {"SmtpsServer", "SmtpsServerPort", 465, 222,
         "Netzwerks - Fehler: %i aufgetreten beim Start des Smtps-Ports."},
        {"ImapServer", "ImapServerPort", 143, 213, "Netzwerks - Fehler: %i aufgetreten beim Start des Imap-Ports."},
        {"ImapsServer", "ImapsServerPort", 993, 213,
         "Netzwerks - Fehler: %i aufgetreten beim Start des SSL-Imap-Ports."},
        {"RealProxy", "RtspProxy", 554, 214,
         "Netzwerks - Fehler: %i aufgetreten beim Start der Realplayer-Ports."},
        {"DhcpServer", "DhcpServerPort", 67, 216, "Netzwerks - Fehler: %i aufgetreten beim Start des Dhcp-Ports."},
        {"LdapServer", "LdapServerPort", 389, 217, "Netzwerks - Fehler: %i aufgetreten beim Start des Ldap-Ports."},
        {"NntpServer", "NntpServerPort", 119, 218, "Netzwerks - Fehler: %i aufgetreten beim Start des Nntp-Ports."},
        {"NntpsServer", "NntpsServerPort", 563, 223,
         "Netzwerks - Fehler: %i aufgetreten beim Start des Nntps-Ports."},
        {"SntpServer", "SntpServerPort", 123, 219, "Netzwerks - Fehler: %i aufgetreten beim Start des Sntp-Ports."},
        {"DebugBridge", nullptr, 0, 0, "Netzwerks - Fehler: %i aufgetreten beim Start des Debugbridge-Ports."},
        {"ExtraGateways", nullptr, 0, 215,
         "Netzwerks - Fehler: %i aufgetreten beim Start einer Gatway-Ports."},
        {"TftpServer", "TftpServerPort", 69, 0, "Netzwerks - Fehler: %i aufgetreten beim Start des TftpServer."},
    };
    return kinds;
}

void ServiceTable::SetFactory(const std::string& key, ServiceFactory factory) { Factories()[key] = std::move(factory); }

std::vector<ServiceTable::PortKey> ServiceTable::PortKeys() {
    std::vector<PortKey> keys{{"ConfigPort", kConfigWeb.defaultPort}, {"PnaProxy", kPnaProxyPort}};
    for (const ServiceKind& kind : AdapterKinds())
        if (kind.portKey) keys.push_back({kind.portKey, kind.defaultPort});
    return keys;
}

uint16_t ServiceTable::PortFor(CConfig& config, const char* portKey, uint16_t defaultPort) {
    if (!portKey) return defaultPort;
    return StartSettings::Port(config, "PORTNUMBERS", portKey, defaultPort);
}

uint16_t ServiceTable::ConfigPort(CConfig& config) { return PortFor(config, "ConfigPort", kConfigWeb.defaultPort); }

std::vector<std::string> ReadAdapterList(CConfig& config) {
    std::string list;
    std::vector<std::string> adapters;
    if (config.GetValue("SERVERADAPTER", "ServerIp", list)) CConfig::SplitConfigList(list, adapters);
    if (adapters.empty()) adapters.push_back(kLoopback);
    return adapters;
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
        ReportStartFailure(kind, error.GetErrorCode(), site.port);
    }
    m_CurrentKind = nullptr;
    m_CurrentSite = nullptr;
}

std::string ServiceTable::OwnServiceOn(uint16_t port) {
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
        if (bound == address || bound == kAnyAddress || address == kAnyAddress) return created.kindKey;
    }
    return {};
}

std::string ServiceTable::StartErrorNote(int32_t code, uint16_t port) {
    const std::string address = m_CurrentSite ? m_CurrentSite->adapterText : std::string();
    std::string where = address.empty() ? std::string() : address + " ";
    where += port ? "port " + std::to_string(port) : std::string("its port");
    // inet_addr of a text that is no address gives no address at all.
    if (code == win::WSAEADDRNOTAVAIL && !address.empty() && !platform::ParseDottedIPv4(address))
        return where + ": \"" + address + "\" in [SERVERADAPTER] ServerIp is no IPv4 address";
    if (code == win::WSAEADDRINUSE) {
        const std::string owner = OwnServiceOn(port);
        if (!owner.empty()) return where + " in use by this daemon's " + owner;
        return where + " in use";
    }
    return where + ": " + StartErrorReason(code, port);
}

void ServiceTable::ReportStartFailure(const char* kindKey, int32_t code, uint16_t port) {
    for (const ServiceKind& kind : AdapterKinds())
        if (std::string_view(kind.key) == kindKey) return ReportStartFailure(kind, code, port);
}

void ServiceTable::ReportStartFailure(const ServiceKind& kind, int32_t code, uint16_t port) {
    const char* text = kind.errorTextNumber ? CLanguage::GetText(kind.errorTextNumber, kind.errorText) : kind.errorText;
    g_LogFile.AddLineIntWithConsoleNote(kServerLog, text, code, StartErrorNote(code, port));
    ++m_StartFailures;
    if (code == win::WSAEADDRINUSE) ++m_PortsInUse;
}

void ServiceTable::CreateAll(CConfig& config, bool debugMode) {
    std::vector<std::string> adapters = ReadAdapterList(config);
    CreateAdminServices(config, adapters, debugMode);
    for (const std::string& adapter : adapters) CreateAdapterServices(config, adapter, debugMode);
}

// Remote control, monitor and the configuration web server always run on
// loopback, unless the adapter "0.0.0.0" (which includes loopback) asks for them.
void ServiceTable::CreateAdminServices(CConfig& config, const std::vector<std::string>& adapters, bool debugMode) {
    bool anyAdapter = false;
    for (const std::string& adapter : adapters) anyAdapter |= adapter == kAnyAddress;
    ServiceSite loopback{inet_addr(kLoopback), kLoopback, kRemote.defaultPort};
    if (!(anyAdapter && SwitchOn(config, kAnyAddress, "AdminTool"))) {
        CreateKind(kRemote, loopback);
        CreateKind(kMonitor, loopback);
    }
    if (!(anyAdapter && SwitchOn(config, kAnyAddress, "Configuration"))) {
        loopback.port = ConfigPort(config);
        CreateKind(kConfigWeb, loopback);
        g_DebugMode = debugMode;
    }
}

void ServiceTable::CreateAdapterServices(CConfig& config, const std::string& adapter, bool debugMode) {
    ServiceSite site{inet_addr(adapter.c_str()), adapter, kRemote.defaultPort};
    if (adapter != kLoopback) {
        if (SwitchOn(config, adapter, "AdminTool")) {
            CreateKind(kRemote, site);
            CreateKind(kMonitor, site);
        }
        if (SwitchOn(config, adapter, "Configuration")) {
            site.port = ConfigPort(config);
            CreateKind(kConfigWeb, site);
            g_DebugMode = debugMode;
        }
    }
    for (const ServiceKind& kind : AdapterKinds()) {
        if (!SwitchOn(config, adapter, kind.key)) continue;
        site.port = PortFor(config, kind.portKey, kind.defaultPort);
        CreateKind(kind, site);
    }
}
