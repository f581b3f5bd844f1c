#pragma once
// Per client address, the host name the DNS server last answered itself
// (from [HTTPHOST], [DNSUMLEITUNG] or the machine's name). The gateways read
// it to learn which of this server's names a client meant.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

class RedirectedNameTable {
public:
    // Pairs kept at most; a new client beyond that pushes out the oldest pair.
    static constexpr size_t kMaxPairs = 4096;

    // Replaces the client's name, or adds a pair. Addresses compare exactly.
    static void Set(const std::string& clientAddress, const std::string& hostName);
    // The client's name; false when the client has none.
    static bool Get(const std::string& clientAddress, std::string& hostName);

private:
    static RedirectedNameTable& Instance();

    std::mutex m_Lock;
    std::unordered_map<std::string, std::string> m_Names;
    std::deque<std::string> m_Order; // client addresses, oldest first
};
