/*
 * Converts between IPv4 addresses and text, and asks the system resolver for names and addresses.
 * Addresses stay in network order throughout, and the look-ups write their output only on success.
 */
#include "platform/HostNames.h"

#include "platform/SocketErrors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

std::optional<uint32_t> ParseIPv4(const std::string& text) {
    in_addr addr{};
    if (inet_aton(text.c_str(), &addr) == 0) return std::nullopt;
    return addr.s_addr;
}

std::optional<uint32_t> ParseDottedIPv4(const std::string& text) {
    in_addr addr{};
    // inet_pton takes exactly four decimal parts, unlike inet_aton.
    if (text.size() >= INET_ADDRSTRLEN || inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
    return addr.s_addr;
}

std::string FormatIPv4(uint32_t address) {
    in_addr addr{};
    addr.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

int32_t LookUpIPv4(const std::string& name, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The resolver leaves the cause in errno for EAI_SYSTEM; clearing it keeps an older error from
    // being passed on.
    errno = 0;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) return WinsockErrorFromResolver(rc, errno);
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            // Copied out before the list that holds it is freed.
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(found);
            return 0;
        }
    }
    freeaddrinfo(found);
    return WinsockErrorFromResolver(EAI_NONAME, 0);
}

int32_t LookUpHostName(uint32_t address, std::string& name) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    char host[NI_MAXHOST] = {};
    errno = 0;
    // NI_NAMEREQD makes an address without a name fail instead of coming back as its own digits.
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
    if (rc != 0) return WinsockErrorFromResolver(rc, errno);
    name = host;
    return 0;
}

} // namespace platform
