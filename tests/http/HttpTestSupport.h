#pragma once
// A working folder for the web server's tests, and a loopback connection whose
// server side is a CConnection's client socket and whose client side is a
// plain socket the test reads from.
#include "server/CConnection.h"
#include "server/ServerFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class LoopbackClient {
public:
    explicit LoopbackClient(CConnection& connection) {
        listener_.Create("127.0.0.1", 0, CStdSocket::kStream);
        listener_.Listen();
        std::string address;
        uint16_t port = 0;
        listener_.GetLocalAddress(address, port);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
        listener_.ReadSelect(2000000);
        listener_.Accept(connection.clientSocket);
        connection.clientSocket.GetLocalAddress(connection.localAddress, connection.localPort);
        connection.clientSocket.GetPeerAddress(connection.peerAddress, connection.peerPort);
        connection.hostName = connection.peerAddress;
    }
    ~LoopbackClient() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void Send(const std::string& bytes) const { (void)!write(fd_, bytes.data(), bytes.size()); }
    // Everything that arrives until the peer closes or nothing comes for the wait.
    std::string ReadAll(int waitMs = 300) const {
        std::string got;
        char buffer[65536];
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    void CloseWrite() const { shutdown(fd_, SHUT_WR); }

private:
    CStdSocket listener_;
    int fd_ = -1;
};
