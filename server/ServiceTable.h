#pragma once
// The services one pass has created, from the kinds of foundation's
// ServiceKinds. Each subsystem that provides a kind registers its factory
// with the daemon program; a switch for a kind without a factory is logged
// as not available and start-up goes on.
#include "foundation/ServiceKinds.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CConfig;
class CServer;
class CServerFunktion;
class CSocketError;

// Where a factory creates its services.
struct ServiceSite {
    uint32_t address;        // network byte order
    std::string adapterText; // also the name of the adapter's section
    uint16_t port;           // from [PORTNUMBERS], or the kind's default
};

class ServiceTable;
using ServiceFactory = std::function<void(const ServiceSite& site, ServiceTable& table)>;

class ServiceTable {
public:
    static void SetFactory(const std::string& key, ServiceFactory factory);

    struct PortKey {
        const char* key;
        uint16_t defaultPort;
    };
    // Every key of [PORTNUMBERS] the daemon reads, with its default port.
    static std::vector<PortKey> PortKeys();
    // A port key's value from 1 to 65535; the default when it is missing,
    // 0 or no such number.
    static uint16_t PortFor(CConfig& config, const char* portKey, uint16_t defaultPort);
    // ConfigPort, or 2506.
    static uint16_t ConfigPort(CConfig& config);

    explicit ServiceTable(CServer& server);
    ~ServiceTable();
    ServiceTable(const ServiceTable&) = delete;
    ServiceTable& operator=(const ServiceTable&) = delete;

    // Creates every service of one pass and registers each with the server at once.
    void CreateAll(CConfig& config, bool debugMode);
    // Deletes the services (after the server has stopped); Forget leaves them
    // alone when a hung worker may still use one.
    void DeleteAll();
    void Forget();

    // Called by factories: registers the service and keeps it until the pass ends.
    void Add(std::unique_ptr<CServerFunktion> service);
    // Called by factories that go on after a service of theirs failed to
    // open, or whose port or transport is not the kind's: logs the kind's
    // start error, then a line with the address, transport, port and reason,
    // as for every other service.
    void ReportStartFailure(const ServiceKind& kind, const CSocketError& error, uint16_t port, Transport transport);
    size_t Size() const { return m_Services.size(); }
    // Every service that failed to open found its port taken: typically
    // another copy of the daemon runs on the same configuration.
    bool OnlyPortsInUseFailed() const { return m_StartFailures > 0 && m_StartFailures == m_PortsInUse; }

private:
    void CreateKind(const ServiceKind& kind, const ServiceSite& site);
    // Where a start failed, and why, in words; a port in use names the
    // daemon's own service that holds it.
    std::string StartErrorNote(const CSocketError& error, uint16_t port, Transport transport);
    // The kind of the daemon's own service holding the port with one of the
    // transports on the site's address (or on 0.0.0.0); empty when none.
    std::string OwnServiceOn(uint16_t port, Transport transport);

    struct Created {
        std::unique_ptr<CServerFunktion> service;
        const char* kindKey;
    };

    CServer& m_Server;
    std::vector<Created> m_Services;
    // The kind and site being created: factories report through them.
    const ServiceKind* m_CurrentKind = nullptr;
    const ServiceSite* m_CurrentSite = nullptr;
    int m_StartFailures = 0;
    int m_PortsInUse = 0;
};

// The adapter texts of [SERVERADAPTER] ServerIp; "127.0.0.1" when empty.
std::vector<std::string> ReadAdapterList(CConfig& config);
