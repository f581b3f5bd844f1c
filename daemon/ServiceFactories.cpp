/*
 * Tells the service table how to build each service, by entering a factory under the service's
 * key. Most services need only an address and a port and share the template AtSite; the streaming
 * proxies and the debug bridge read further settings and have functions of their own. Nothing is
 * built at registration: the factories run when they are called, and each puts what it builds into
 * the table it is given. The scheduler's jobs are entered in the same way in a registry of their
 * own.
 */
#include "daemon/ServiceFactories.h"

#include "foundation/CConfig.h"
#include "http/CHttpSServer.h"
#include "http/CHttpServer.h"
#include "news/CFetchNews.h"
#include "news/CNntpServer.h"
#include "news/CNntpsServer.h"
#include "news/CSendNews.h"
#include "mailbox/CImapServer.h"
#include "mailbox/CImapsServer.h"
#include "mailbox/ImapMailboxSnapshots.h"
#include "mail/CFetchMail.h"
#include "mail/MailIndexCompaction.h"
#include "mail/CSendMail.h"
#include "mail/CSmtpServer.h"
#include "mail/CSmtpsServer.h"
#include "mailbox/CPopServer.h"
#include "mailbox/CPopsServer.h"
#include "proxy/CFtpGateway.h"
#include "proxy/CProxyServer.h"
#include "proxy/CSocks45Server.h"
#include "proxy/CTelnetGateway.h"
#include "proxy/ExtraGateways.h"
#include "platform/WinsockConstants.h"
#include "proxy/CDebugBridge.h"
#include "proxy/CPnaProxy.h"
#include "proxy/CProxyServer.h"
#include "proxy/CRtspProxy.h"
#include "server/CMonitor.h"
#include "server/CRemote.h"
#include "server/SchedulerJobs.h"
#include "server/ServiceTable.h"
#include "server/StartSettings.h"
#include "services/CFtpSServer.h"
#include "services/CFtpServer.h"
#include "services/CDhcpServer.h"
#include "services/CDnsServer.h"
#include "services/CLdapServer.h"
#include "services/CSntpAbfrage.h"
#include "services/CSntpServer.h"
#include "services/CTftpServer.h"

#include <memory>
#include <string>

namespace {

// A factory for a service constructed from (address, port).
template <class Service>
ServiceFactory AtSite() {
    // The service is constructed before Add is called, so a constructor that throws leaves the
    // table without an entry and the exception goes on to the factory's caller.
    return [](const ServiceSite& site, ServiceTable& table) {
        table.Add(std::make_unique<Service>(site.address, site.port));
    };
}

// Both streaming proxies share the switch RealProxy; the table gives the
// RTSP port, the PNA port is read here. A port that fails does not keep the
// other proxy from starting; each failure is reported with its own port.
void CreateStreamingProxies(const ServiceSite& site, ServiceTable& table) {
    CConfig config;
    try {
        table.Add(std::make_unique<CRtspProxy>(site.address, site.port));
    } catch (const CSocketError& error) {
        // The result is dereferenced unchecked, so the kind must stay listed under this key, the
        // same one the factory is registered with.
        const ServiceKind& rtsp = *ServiceKinds::Find("RealProxy");
        table.ReportStartFailure(rtsp, error, site.port, rtsp.transport);
    }
    const ServiceKind& pna = ServiceKinds::kPnaProxy;
    // site.port belongs to the RTSP proxy, so the PNA port comes from the configuration under the
    // kind's own key, with the kind's default behind it.
    const uint16_t pnaPort = ServiceTable::PortFor(config, pna.portKey, pna.defaultPort);
    try {
        table.Add(std::make_unique<CPnaProxy>(site.address, pnaPort));
    } catch (const CSocketError& error) {
        table.ReportStartFailure(pna, error, pnaPort, pna.transport);
    }
}

// Ignores site.port and takes both ports from the section DEBUGBRIDGE. A missing port is thrown to
// the caller, while a failure to start is reported here, where the listening port is known.
void CreateDebugBridge(const ServiceSite& site, ServiceTable& table) {
    CConfig config;
    std::string host;
    config.GetValue("DEBUGBRIDGE", "NachHost", host);
    // The default of 0 stands for "not set" and is caught by the test below.
    const uint16_t port = StartSettings::Port(config, "DEBUGBRIDGE", "VonPort", 0);
    const uint16_t target = StartSettings::Port(config, "DEBUGBRIDGE", "NachPort", 0);
    // Without a listening port of its own the relay would take any free one;
    // the start's report has named the value that is no port.
    if (port == 0 || target == 0)
        throw CSocketError(win::WSAEADDRNOTAVAIL, 0).SetReason("[DEBUGBRIDGE] VonPort and NachPort need a port each");
    try {
        table.Add(std::make_unique<CDebugBridge>(site.address, port, host, target));
    } catch (const CSocketError& error) {
        const ServiceKind& relay = ServiceKinds::DebugBridge();
        // Reports the port read above, not site.port, so that the message names the one that was
        // tried.
        table.ReportStartFailure(relay, error, port, relay.transport);
    }
}

} // namespace

// Has to run before a service is started; main calls it before it constructs the daemon. The keys
// given as plain strings must match those of the service kinds exactly.
void RegisterServiceFactories() {
    ServiceTable::SetFactory(ServiceKinds::kRemote.key, AtSite<CRemote>());
    ServiceTable::SetFactory(ServiceKinds::kMonitor.key, AtSite<CMonitor>());
    // The configuration pages and the ordinary web server are two entries with the same class,
    // told apart here only by key and site.
    ServiceTable::SetFactory(ServiceKinds::kConfigWeb.key, AtSite<CHttpServer>());
    ServiceTable::SetFactory("HttpServer", AtSite<CHttpServer>());
    ServiceTable::SetFactory("HttpsServer", AtSite<CHttpSServer>());
    ServiceTable::SetFactory("ProxyServer", AtSite<CProxyServer>());
    ServiceTable::SetFactory("SocksServer", AtSite<CSocks45Server>());
    // This entry and DnsServer pass a creating function of the class itself, which receives the
    // site and the table directly.
    ServiceTable::SetFactory("ExtraGateways", ExtraGateways::Create);
    ServiceTable::SetFactory("TelnetGateway", AtSite<CTelnetGateway>());
    ServiceTable::SetFactory("FtpGateway", AtSite<CFtpGateway>());
    ServiceTable::SetFactory("RealProxy", CreateStreamingProxies);
    ServiceTable::SetFactory("DebugBridge", CreateDebugBridge);
    ServiceTable::SetFactory("FtpServer", AtSite<CFtpServer>());
    ServiceTable::SetFactory("FtpsServer", AtSite<CFtpSServer>());
    ServiceTable::SetFactory("SmtpServer", AtSite<CSmtpServer>());
    ServiceTable::SetFactory("SmtpsServer", AtSite<CSmtpsServer>());
    ServiceTable::SetFactory("DnsServer", CDnsServer::CreateServices);
    ServiceTable::SetFactory("DhcpServer", AtSite<CDhcpServer>());
    ServiceTable::SetFactory("SntpServer", AtSite<CSntpServer>());
    ServiceTable::SetFactory("TftpServer", AtSite<CTftpServer>());
    ServiceTable::SetFactory("LdapServer", AtSite<CLdapServer>());
    ServiceTable::SetFactory("NntpServer", AtSite<CNntpServer>());
    ServiceTable::SetFactory("NntpsServer", AtSite<CNntpsServer>());
    ServiceTable::SetFactory("ImapServer", AtSite<CImapServer>());
    ServiceTable::SetFactory("ImapsServer", AtSite<CImapsServer>());
    ServiceTable::SetFactory("PopServer", AtSite<CPopServer>());
    ServiceTable::SetFactory("PopsServer", AtSite<CPopsServer>());
    // Each call of a job factory makes a new job object and hands its ownership to the caller.
    SchedulerJobFactories::Registered().sntp = [] { return std::make_unique<CSntpAbfrage>(); };
    SchedulerJobFactories::Registered().fetchMail = [] { return std::make_unique<CFetchMail>(); };
    SchedulerJobFactories::Registered().sendMail = [] { return std::make_unique<CSendMail>(); };
    SchedulerJobFactories::Registered().fetchNews = [] { return std::make_unique<CFetchNews>(); };
    SchedulerJobFactories::Registered().sendNews = [] { return std::make_unique<CSendNews>(); };
    // Unlike the other jobs this one returns no object but does its work in the call. The shared
    // objects are fetched inside the lambda, so registration doesn't touch them.
    SchedulerJobFactories::Registered().tidy = [] {
        ImapMailboxSnapshots::Shared().DropUnused();
        MailIndexCompaction::Shared().Retry();
    };
}
