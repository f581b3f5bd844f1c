#pragma once
// Requests this server sends to itself (the include of a server-parsed page)
// come from a socket of its own. They are told apart from clients by their
// source address and port, which nobody else can hold while that socket is
// open: a field in the request could be written by any client. Only these
// requests are believed when they carry the first client's data, and they
// carry their nesting depth, which bounds pages that include each other.
#include <cstdint>
#include <string>

class SubRequestTicket {
public:
    SubRequestTicket() = default;
    ~SubRequestTicket() { Release(); }
    SubRequestTicket(const SubRequestTicket&) = delete;
    SubRequestTicket& operator=(const SubRequestTicket&) = delete;

    // Registers the source of a sub-request sent for a request of the given
    // depth (a client's request has depth 0); a ticket held before is released.
    void Issue(const std::string& address, uint16_t port, uint32_t parentDepth);
    // Forgets the source; the socket may then be reused by anyone.
    void Release();

private:
    std::string address_;
    uint16_t port_ = 0;
};

// 0 for a request from a client, else how deeply the request is nested in
// includes of the server's own.
uint32_t SubRequestDepth(const std::string& peerAddress, uint16_t peerPort);
