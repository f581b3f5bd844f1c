/*
 * Puts the tray's datagram interface on CStdSocket: the network object brackets use of the socket
 * layer with Startup and Cleanup, and each socket it opens is created in its constructor. Destroy
 * the sockets before the network.
 */
#include "tray/UdpNetwork.h"

#include "foundation/CStdSocket.h"

#include <netinet/in.h>

namespace {

class UdpSocket : public DatagramSocket {
public:
    UdpSocket() { m_Socket.Create(INADDR_ANY, 0, CStdSocket::kDatagram); }

    void SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t length) override {
        m_Socket.SendTo(host.c_str(), port, data, static_cast<int64_t>(length), true);
    }

    int32_t ReadFrom(uint8_t* buffer, uint32_t size, std::string& sender, uint16_t& senderPort) override {
        const int32_t got = m_Socket.ReadFrom(buffer, size);
        // Without a datagram's bytes the caller's sender and port stay as they were.
        if (got > 0) m_Socket.GetFromAddress(sender, senderPort);
        return got;
    }

    void SetBroadcast(bool on) override {
        if (on) m_Socket.EnableBroadcast();
        else m_Socket.DisableBroadcast();
    }

private:
    CStdSocket m_Socket;
};

} // namespace

UdpNetwork::UdpNetwork() { CStdSocket::Startup(); }

UdpNetwork::~UdpNetwork() { CStdSocket::Cleanup(); }

std::unique_ptr<DatagramSocket> UdpNetwork::Open() { return std::make_unique<UdpSocket>(); }
