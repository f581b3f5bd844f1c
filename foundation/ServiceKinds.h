#pragma once
// The kinds of service the daemon runs on an address: the switch that runs
// each, the key of [PORTNUMBERS] that moves it, its default port, the
// transports it opens there and the "Server.log" text of a failed start.
// The daemon creates its services from this table, and the administration
// pages and ixta-ini compare the ports it gives, so a pair the pages take
// is a pair the daemon can open.
#include <cstdint>
#include <span>
#include <string_view>

// The sockets a service opens on its port.
enum class Transport : uint8_t { kTcp = 1, kUdp = 2, kTcpAndUdp = 3 };

// Whether two services of these transports on one port and address would
// take the same socket: a TCP and a UDP service may share a number.
constexpr bool SharesTransport(Transport a, Transport b) {
    return (static_cast<uint8_t>(a) & static_cast<uint8_t>(b)) != 0;
}
// "TCP", "UDP" or "TCP+UDP".
const char* TransportName(Transport transport);

// The address a service's sockets bind.
enum class Binding : uint8_t {
    kAdapter,   // the address of the adapter it runs for
    // 0.0.0.0 whatever its adapter, tied to the adapter's interface so that
    // it sees broadcasts: it takes the port on every address, yet the
    // servers of this kind on several adapters share it.
    kAnyAddress,
};

struct ServiceKind {
    const char* key;        // the factory's name; for the kinds of an adapter also its switch
    const char* switchKey;  // the switch in the adapter's section that runs it
    const char* portKey;    // its key in [PORTNUMBERS]; null: a fixed port, or ports of a section of its own
    uint16_t defaultPort;   // when the port key is missing, 0 or no port; 0 for none
    Transport transport;
    Binding binding;
    int errorTextNumber;    // message number of the start-error text, 0 for none
    const char* errorText;  // its built-in default, with %i for the error code
};

struct ServiceKinds {
    // Administration services: on loopback always, and on the adapters
    // whose switch asks for them. The remote control and the monitor share
    // the number 4295, one on UDP, the other on TCP.
    static const ServiceKind kRemote, kMonitor, kConfigWeb;
    // The PNA proxy starts with the RTSP proxy (switch RealProxy) on a port
    // key of its own.
    static const ServiceKind kPnaProxy;
    // The relay of [DEBUGBRIDGE] (port VonPort) and the gateways of
    // [TCPGATEWAY] and [UDPGATEWAY] (each entry's local port).
    static const ServiceKind& DebugBridge();
    static const ServiceKind& ExtraGateways();

    // The administration services in creation order: the remote control,
    // the monitor and the configuration web server.
    static std::span<const ServiceKind* const> AdministrationKinds();
    // The services of an adapter's switches, in creation order.
    static std::span<const ServiceKind> AdapterKinds();
    // The administration services, then those of the adapter's switches.
    static std::span<const ServiceKind* const> AllKinds();
    // The kind of that key; null when none.
    static const ServiceKind* Find(std::string_view key);
};
