/*
 * Holds address strings in one list for the whole process. List and mutex are function-local
 * statics, built on first use, and callers get copies, so what they hold doesn't change under
 * them.
 */
#include "services/DnsServerAddressList.h"

#include <algorithm>

std::mutex& DnsServerAddressList::Lock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::string>& DnsServerAddressList::List() {
    static std::vector<std::string> list;
    return list;
}

void DnsServerAddressList::Append(const std::string& address) {
    std::lock_guard<std::mutex> guard(Lock());
    List().push_back(address);
}

void DnsServerAddressList::Remove(const std::string& address) {
    std::lock_guard<std::mutex> guard(Lock());
    auto& list = List();
    // The first match goes, so an address appended twice needs two removals.
    auto found = std::find(list.begin(), list.end(), address);
    if (found != list.end()) list.erase(found);
}

std::optional<std::string> DnsServerAddressList::First() {
    std::lock_guard<std::mutex> guard(Lock());
    if (List().empty()) return std::nullopt;
    return List().front();
}

std::vector<std::string> DnsServerAddressList::Copy() {
    std::lock_guard<std::mutex> guard(Lock());
    return List();
}
