#pragma once
// Helpers shared by the socket and TLS tests.
#include "foundation/CSocketError.h"
#include "foundation/CStdSocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Runs the operation and answers the CSocketError it threw; a failure of the
// test when it threw none.
template <class Operation>
CSocketError CatchSocketError(Operation operation) {
    try {
        operation();
    } catch (const CSocketError& error) {
        return error;
    }
    ADD_FAILURE() << "no CSocketError thrown";
    return CSocketError(0, 0);
}

// `count` distinct TCP ports of the address that nothing uses just now. A
// test that takes fixed numbers collides with another run of the tests, or
// with a daemon, on the same machine.
inline std::vector<uint16_t> FreePorts(const std::string& address, size_t count) {
    std::vector<std::unique_ptr<CStdSocket>> probes;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < count; ++i) {
        probes.push_back(std::make_unique<CStdSocket>());
        probes.back()->Create(address, 0, CStdSocket::kStream);
        std::string bound;
        uint16_t port = 0;
        probes.back()->GetLocalAddress(bound, port);
        ports.push_back(port);
    }
    return ports;
}

inline uint16_t FreePort(const std::string& address = "127.0.0.1") { return FreePorts(address, 1).front(); }
