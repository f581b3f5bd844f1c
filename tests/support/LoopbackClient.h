#pragma once
// Plain blocking clients for tests and benchmarks of services on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// A connected TCP socket to 127.0.0.1:port with a 10 s receive time-out, or -1.
inline int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Sends the text and reads until as many bytes came back (or the peer closed).
inline std::string Exchange(int fd, const std::string& text) {
    if (send(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return "send failed";
    std::string got;
    char buffer[4096];
    while (got.size() < text.size()) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}
