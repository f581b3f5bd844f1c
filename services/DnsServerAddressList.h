#pragma once
// The addresses of the DNS servers that run in this pass, in creation order:
// the DNS client job asks the first, the DHCP server hands one out.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DnsServerAddressList {
public:
    static void Append(const std::string& address);
    // Each DNS server takes its address out when it goes, so the list is
    // empty once the pass has ended.
    static void Remove(const std::string& address);
    static std::optional<std::string> First();
    static std::vector<std::string> Copy();

private:
    static std::mutex& Lock();
    static std::vector<std::string>& List();
};
