#include "server/ClientAddressLimit.h"

#include "foundation/CLogFile.h"
#include "platform/ProcessControl.h"
#include "server/CServer.h"

#include <algorithm>
#include <utility>

ClientAddressLimit::Slot::Slot(Slot&& other) noexcept
    : m_Limit(std::exchange(other.m_Limit, nullptr)), m_Address(std::move(other.m_Address)) {}

ClientAddressLimit::Slot& ClientAddressLimit::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        Release();
        m_Limit = std::exchange(other.m_Limit, nullptr);
        m_Address = std::move(other.m_Address);
    }
    return *this;
}

void ClientAddressLimit::Slot::Release() {
    if (ClientAddressLimit* limit = std::exchange(m_Limit, nullptr)) limit->Give(m_Address);
}

ClientAddressLimit::ClientAddressLimit(std::string what, std::function<Caps()> caps)
    : m_What(std::move(what)), m_Caps(std::move(caps)) {}

ClientAddressLimit::Slot ClientAddressLimit::Take(const std::string& address, Refusal refusal) {
    const Caps caps = m_Caps();
    std::string line;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        size_t& held = m_Held[address];
        // The address was just added when it holds nothing: it is not one of those holding.
        const size_t holding = m_Held.size() - (held == 0 ? 1 : 0);
        if (Allows(caps, {held, m_HeldInAll, holding})) {
            ++held;
            ++m_HeldInAll;
            return Slot(this, address);
        }
        if (refusal == Refusal::Logged) line = RefusalLine(address, held, Clock::now());
        if (held == 0) m_Held.erase(address);
    }
    // Written outside the lock: the log writer may wait.
    if (!line.empty()) CServer::LogClientFailure(address, "ClientAddressLimit", m_What, line);
    return Slot();
}

bool ClientAddressLimit::Allows(const Caps& caps, const Holding& now) {
    if (now.inAll >= caps.inAll || now.address >= caps.perAddress) return false;
    if (now.address == 0 || caps.beyondFirst == kNoPool) return true;
    const size_t beyondFirstInAll = now.inAll > now.addresses ? now.inAll - now.addresses : 0;
    return beyondFirstInAll < caps.beyondFirst && now.address - 1 < caps.beyondFirst / (now.addresses + 1);
}

std::string ClientAddressLimit::RefusalLine(const std::string& address, size_t held, Clock::time_point now) {
    ForgetOldRefusals(now);
    auto [logged, first] = m_LastLogged.try_emplace(address, now);
    if (!first) {
        if (now - logged->second < kLogGap) return {};
        logged->second = now;
    }
    m_LoggedInOrder.emplace_back(now, address);
    return "Too many " + m_What + " from " + address + " (" + std::to_string(held) + " held, " +
           std::to_string(m_HeldInAll) + " in all): further ones are refused.";
}

void ClientAddressLimit::ForgetOldRefusals(Clock::time_point now) {
    // Each refusal adds at most one entry and forgets up to two: the tables
    // stay about as large as the number of addresses refused within the
    // last minute, and no refusal walks them.
    constexpr int kForgetAtOnce = 2;
    for (int i = 0; i < kForgetAtOnce && !m_LoggedInOrder.empty(); ++i) {
        auto& [when, address] = m_LoggedInOrder.front();
        if (now - when < kLogGap) return;
        // A later refusal of the address was logged again, with an entry of its own further back.
        auto found = m_LastLogged.find(address);
        if (found != m_LastLogged.end() && found->second == when) m_LastLogged.erase(found);
        m_LoggedInOrder.pop_front();
    }
}

void ClientAddressLimit::Give(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto found = m_Held.find(address);
    if (found == m_Held.end()) return;
    --m_HeldInAll;
    if (--found->second == 0) m_Held.erase(found);
}

size_t ClientAddressLimit::Held(const std::string& address) const {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto found = m_Held.find(address);
    return found == m_Held.end() ? 0 : found->second;
}

size_t ClientAddressLimit::HeldInAll() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_HeldInAll;
}

size_t ClientAddressLimit::ShareOfDescriptors(size_t parts, size_t descriptorsEach, size_t least) {
    return std::max(least, platform::DescriptorLimit() / parts / descriptorsEach);
}
