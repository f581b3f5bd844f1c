#pragma once
// The tray's datagram sockets on the system's socket layer.
#include "tray/TrayPorts.h"

class UdpNetwork : public DatagramNetwork {
public:
    UdpNetwork();
    ~UdpNetwork() override;
    UdpNetwork(const UdpNetwork&) = delete;
    UdpNetwork& operator=(const UdpNetwork&) = delete;

    std::unique_ptr<DatagramSocket> Open() override;
};
