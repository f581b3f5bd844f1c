/*
 * Keeps one process-wide, mutex-guarded map from the source address and port of the server's own
 * requests to their nesting depth: tickets add and remove entries, SubRequestDepth reads them.
 */
#include "http/SubRequests.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

using Source = std::pair<std::string, uint16_t>;

struct Registry {
    std::mutex lock;
    std::map<Source, uint32_t> depths;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

} // namespace

void SubRequestTicket::Issue(const std::string& address, uint16_t port, uint32_t parentDepth) {
    // Must come before the guard below: Release locks the same mutex, which is not recursive.
    Release();
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // An include in a client's page (depth 0) gets 1, so 0 can mean "not registered".
    registry.depths[{address, port}] = parentDepth + 1;
    address_ = address;
    port_ = port;
}

void SubRequestTicket::Release() {
    if (port_ == 0) return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.depths.erase({address_, port_});
    address_.clear();
    port_ = 0;
}

uint32_t SubRequestDepth(const std::string& peerAddress, uint16_t peerPort) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto found = registry.depths.find({peerAddress, peerPort});
    return found == registry.depths.end() ? 0 : found->second;
}
