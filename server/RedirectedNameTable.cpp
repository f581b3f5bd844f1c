/*
 * Keeps a bounded map from client address to host name in one process-wide instance, with Set and
 * Get taking the same mutex. The map and the order queue hold the same addresses, once each, so an
 * insertion or removal must touch both.
 */
#include "server/RedirectedNameTable.h"

RedirectedNameTable& RedirectedNameTable::Instance() {
    static RedirectedNameTable table;
    return table;
}

void RedirectedNameTable::Set(const std::string& clientAddress, const std::string& hostName) {
    RedirectedNameTable& table = Instance();
    std::lock_guard<std::mutex> guard(table.m_Lock);
    auto found = table.m_Names.find(clientAddress);
    if (found != table.m_Names.end()) {
        // The address keeps its place in the order, so a new name does not save it from being
        // pushed out.
        found->second = hostName;
        return;
    }
    if (table.m_Order.size() >= kMaxPairs) {
        table.m_Names.erase(table.m_Order.front());
        table.m_Order.pop_front();
    }
    table.m_Names.emplace(clientAddress, hostName);
    table.m_Order.push_back(clientAddress);
}

bool RedirectedNameTable::Get(const std::string& clientAddress, std::string& hostName) {
    RedirectedNameTable& table = Instance();
    std::lock_guard<std::mutex> guard(table.m_Lock);
    auto found = table.m_Names.find(clientAddress);
    if (found == table.m_Names.end()) return false;
    hostName = found->second;
    return true;
}
