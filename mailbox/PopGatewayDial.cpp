/*
 * Takes apart a line such as "USER a@b@host:1110" into "USER a@b", "host" and 1110. The output
 * arguments may be changed even when the answer is false.
 */
#include "mailbox/PopGatewayDial.h"

#include <cstdlib>

bool PopGatewayDial::ParseTarget(const std::string& line, std::string& command, std::string& host, uint16_t& port) {
    const size_t at = line.rfind('@');
    if (at == std::string::npos) return false;
    command = line.substr(0, at) + "\r\n";
    host = line.substr(at + 1);
    port = 110;
    if (const size_t colon = host.find(':'); colon != std::string::npos) {
        port = static_cast<uint16_t>(std::strtoul(host.c_str() + colon + 1, nullptr, 10));
        host.erase(colon);
    }
    return !host.empty() && port != 0;
}
