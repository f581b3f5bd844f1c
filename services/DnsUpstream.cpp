/*
 * Send puts a query on a socket and records its identifier in that slot's table. Drain reads a
 * ready socket, lets Match find the waiter by that identifier, queues the answer there and reports
 * the connection to wake; TakeAnswer hands it over. Open comes first, and Close removes the
 * query's table entries, which is what lets retired and own sockets go. The public calls, the
 * destructor and Drain take g_Lock at their start; the private methods expect it held and must not
 * lock it again.
 */
#include "services/DnsUpstream.h"

#include "foundation/CStdSocket.h"
#include "foundation/StringHelpers.h"
#include "platform/SystemRandom.h"
#include "services/CDnsBaseFunktion.h"
#include "services/DnsMessage.h"

#include <algorithm>
#include <mutex>

namespace {

// One lock for every instance: it also guards the table through which the
// readiness wait finds the instance of a descriptor, so an instance can't
// go while its sockets are read.
std::mutex g_Lock;
std::unordered_map<int, DnsUpstream*> g_Owners;

} // namespace

// An entry in waiting stays until its query closes, answered or not, so a non-empty table means
// some query still holds a pointer to this slot.
struct DnsUpstream::Slot {
    CStdSocket socket;
    std::string bindAddress;
    int fd = -1;
    int sends = 0;
    Clock::time_point opened;
    Role role = Role::kLive;
    std::unordered_map<uint16_t, Pending> waiting; // by identifier
};

DnsUpstream::DnsUpstream(uint16_t serverPort, Watch watch)
    : m_ServerPort(serverPort), m_Watch(std::move(watch)) {}

DnsUpstream::~DnsUpstream() {
    std::lock_guard<std::mutex> lock(g_Lock);
    while (!m_Slots.empty()) CloseSlot(m_Slots.back());
}

uint64_t DnsUpstream::Open(uint64_t connectionId, const Question& question) {
    std::lock_guard<std::mutex> lock(g_Lock);
    const uint64_t key = m_NextKey++;
    Waiter& waiter = m_Waiters[key];
    waiter.connectionId = connectionId;
    waiter.question = question;
    return key;
}

std::optional<uint16_t> DnsUpstream::Send(uint64_t key, std::vector<uint8_t>& message,
                                          const std::vector<std::string>& servers, const std::string& bindAddress,
                                          const std::vector<uint16_t>& usedIds, Route route) {
    std::lock_guard<std::mutex> lock(g_Lock);
    auto waiter = m_Waiters.find(key);
    if (waiter == m_Waiters.end() || message.size() < dns::kHeaderSize) return std::nullopt;
    // RetireDue may have retired sockets on which nothing waits; closing them here takes them out
    // of the counts before a new socket is asked for.
    CloseUnused();
    Slot* slot = route == Route::kShared ? PickSlot(bindAddress) : OwnSlot(waiter->second, bindAddress);
    if (!slot) return std::nullopt;
    const uint16_t id = FreeIdentifier(*slot, usedIds);
    dns::Write16(message.data(), id);
    slot->waiting[id] = Pending{key, servers};
    // The raw slot pointer stays valid because the entry just made keeps waiting non-empty, and
    // CloseUnused leaves such slots alone until Close has erased it.
    waiter->second.sent.emplace_back(slot, id);
    // Counts sendings, not datagrams: 100 sendings to two servers each use up the quota with 200
    // datagrams.
    ++slot->sends;
    // One attempt each: a datagram the network can't take now is lost like
    // any datagram, and the query's time-out covers it.
    for (const std::string& server : servers)
        slot->socket.SendTo(server.c_str(), m_ServerPort, message.data(), static_cast<int64_t>(message.size()), true);
    return id;
}

std::optional<DnsUpstream::Answer> DnsUpstream::TakeAnswer(uint64_t key) {
    std::lock_guard<std::mutex> lock(g_Lock);
    auto waiter = m_Waiters.find(key);
    if (waiter == m_Waiters.end() || waiter->second.answers.empty()) return std::nullopt;
    Answer answer = std::move(waiter->second.answers.front());
    waiter->second.answers.pop_front();
    return answer;
}

void DnsUpstream::Close(uint64_t key) {
    std::lock_guard<std::mutex> lock(g_Lock);
    auto waiter = m_Waiters.find(key);
    if (waiter == m_Waiters.end()) return;
    for (const auto& [slot, id] : waiter->second.sent) {
        auto pending = slot->waiting.find(id);
        if (pending != slot->waiting.end() && pending->second.key == key) slot->waiting.erase(pending);
    }
    m_Waiters.erase(waiter);
    CloseUnused();
}

size_t DnsUpstream::SocketCount() const {
    std::lock_guard<std::mutex> lock(g_Lock);
    return m_Slots.size();
}

// ---- the sockets ---------------------------------------------------------------

DnsUpstream::Slot* DnsUpstream::PickSlot(const std::string& bindAddress) {
    // Retiring comes first, so every slot still live below is bound to bindAddress and within
    // quota and lifetime.
    RetireDue(bindAddress);
    std::vector<Slot*> usable;
    size_t live = 0;
    for (const auto& slot : m_Slots) {
        if (slot->role != Role::kLive) continue;
        ++live;
        if (slot->waiting.size() < kMaxWaitingPerSocket) usable.push_back(slot.get());
    }
    const size_t shared = live + CountOf(Role::kRetired);
    // While fewer than 8 are live a new one opens, even if others have room. With 7 live and 64
    // retired, 71 is below 72 and it opens; with 7 live and 65 retired it doesn't, and the query
    // shares one of the 7.
    if (live < kLiveSockets && shared < kLiveSockets + kMaxRetired) return OpenSlot(bindAddress, Role::kLive);
    if (usable.empty()) return nullptr;
    return usable[platform::RandomBelow(static_cast<uint32_t>(usable.size()))];
}

DnsUpstream::Slot* DnsUpstream::OwnSlot(const Waiter& waiter, const std::string& bindAddress) {
    // The query's socket from an earlier sending serves the next one; one
    // bound elsewhere stays open for the answers to what it sent, until the
    // query ends.
    for (const auto& [slot, id] : waiter.sent)
        if (slot->role == Role::kOwn && slot->bindAddress == bindAddress) return slot;
    if (CountOf(Role::kOwn) >= kMaxOwnSockets) return nullptr;
    return OpenSlot(bindAddress, Role::kOwn);
}

// Every live socket that is worn or bound elsewhere is retired, however many
// wait already: the bound on them holds back new sockets instead.
void DnsUpstream::RetireDue(const std::string& bindAddress) {
    // No timer runs this: age is looked at when a query wants a shared socket, so an idle live
    // socket stays open past its lifetime but is retired before it could be picked.
    const auto now = Clock::now();
    for (auto& slot : m_Slots) {
        if (slot->role != Role::kLive) continue;
        if (slot->sends >= kQueriesPerSocket || now - slot->opened >= kSocketLifetime ||
            slot->bindAddress != bindAddress)
            slot->role = Role::kRetired;
    }
}

size_t DnsUpstream::CountOf(Role role) const {
    return static_cast<size_t>(
        std::count_if(m_Slots.begin(), m_Slots.end(), [role](const auto& slot) { return slot->role == role; }));
}

DnsUpstream::Slot* DnsUpstream::OpenSlot(const std::string& bindAddress, Role role) {
    auto slot = std::make_unique<Slot>();
    slot->socket.Create(bindAddress, 0, CStdSocket::kDatagram);
    slot->bindAddress = bindAddress;
    slot->fd = slot->socket.GetHandle();
    slot->opened = Clock::now();
    slot->role = role;
    g_Owners[slot->fd] = this;
    m_Slots.push_back(std::move(slot));
    // Called with g_Lock held, so the callback must not call back into any DnsUpstream: one thread
    // can't take this mutex twice.
    if (m_Watch && !m_Watch(m_Slots.back()->fd)) {
        CloseSlot(m_Slots.back());
        return nullptr;
    }
    return m_Slots.back().get();
}

void DnsUpstream::CloseUnused() {
    for (size_t index = 0; index < m_Slots.size();) {
        // After a close the index stays: CloseSlot has put the last slot in this place, and it
        // still has to be looked at.
        if (m_Slots[index]->role != Role::kLive && m_Slots[index]->waiting.empty())
            CloseSlot(m_Slots[index]);
        else
            ++index;
    }
}

// Taken out of the table first: from then on the readiness wait finds no
// owner for the descriptor, whose number may come back for another socket.
void DnsUpstream::CloseSlot(std::unique_ptr<Slot>& slot) {
    g_Owners.erase(slot->fd);
    try {
        slot->socket.Close();
    } catch (const CSocketError&) {
        // The descriptor is released all the same.
    }
    // The owning pointers trade places while the slots stay put, so pointers to other slots remain
    // good. The parameter refers into m_Slots and must not be used after the pop.
    std::swap(slot, m_Slots.back());
    m_Slots.pop_back();
}

uint16_t DnsUpstream::FreeIdentifier(const Slot& slot, const std::vector<uint16_t>& usedIds) {
    for (;;) {
        // The added 1 keeps zero out: draws of 0 to 65534 give 1 to 65535. With 4095 waiting,
        // about one draw in sixteen hits a taken identifier.
        const auto id = static_cast<uint16_t>(1 + platform::RandomBelow(0xFFFF));
        if (slot.waiting.count(id) == 0 && std::find(usedIds.begin(), usedIds.end(), id) == usedIds.end()) return id;
    }
}

// ---- the answers ---------------------------------------------------------------

void DnsUpstream::Drain(int fd, std::vector<uint64_t>& wake) {
    std::lock_guard<std::mutex> lock(g_Lock);
    auto owner = g_Owners.find(fd);
    if (owner == g_Owners.end()) return;
    for (const auto& slot : owner->second->m_Slots) {
        if (slot->fd != fd) continue;
        owner->second->DrainSlot(*slot, wake);
        return;
    }
}

void DnsUpstream::DrainSlot(Slot& slot, std::vector<uint64_t>& wake) {
    uint8_t* buffer = dns::ReceiveBuffer();
    // Dropped and failed reads use up a turn too, so a run of useless datagrams holds g_Lock for
    // at most 64 reads.
    for (int taken = 0; taken < kDatagramsPerDrain; ++taken) {
        int32_t got = 0;
        try {
            got = slot.socket.ReadFrom(buffer, static_cast<uint32_t>(dns::kMaxMessage));
        } catch (const CSocketError&) {
            continue; // a datagram that can't be read is lost like any datagram
        }
        if (got == -1) return;
        if (got < 0) continue; // an earlier query was refused: its time-out ends it
        std::string sender;
        uint16_t senderPort = 0;
        slot.socket.GetFromAddress(sender, senderPort);
        Waiter* waiter = Match(slot, buffer, static_cast<size_t>(got), sender, senderPort);
        if (!waiter || waiter->answers.size() >= kMaxHeldAnswers) continue;
        waiter->answers.push_back(Answer{std::vector<uint8_t>(buffer, buffer + got), std::move(sender)});
        // One entry per answer kept: two answers for one query in a drain list its connection
        // twice.
        wake.push_back(waiter->connectionId);
    }
}

DnsUpstream::Waiter* DnsUpstream::Match(Slot& slot, const uint8_t* data, size_t length, const std::string& sender,
                                        uint16_t senderPort) {
    // The length test must stay first: the header readers after it take fixed offsets without
    // checking.
    if (length < dns::kHeaderSize || !dns::IsResponse(data) || dns::QuestionCount(data) == 0) return nullptr;
    if (senderPort != m_ServerPort) return nullptr;
    // The entry is left in place on a match, so a query sent to two servers under one identifier
    // can take both answers.
    auto pending = slot.waiting.find(dns::Identifier(data));
    if (pending == slot.waiting.end()) return nullptr;
    const std::vector<std::string>& servers = pending->second.servers;
    if (std::find(servers.begin(), servers.end(), sender) == servers.end()) return nullptr;
    auto waiter = m_Waiters.find(pending->second.key);
    if (waiter == m_Waiters.end()) return nullptr;

    char name[256] = {};
    // The question starts right after the header. For example.org the name takes 13 bytes, 12 to
    // 24, so end is 25, the type lies at 25, the class at 27, and the message needs at least 29
    // bytes.
    const size_t end = CDnsBaseFunktion::DecodeName(data, length, dns::kHeaderSize, name);
    if (end == CDnsBaseFunktion::kBadName || end + 4 > length) return nullptr;
    const Question& question = waiter->second.question;
    if (dns::Read16(data + end) != question.type || dns::Read16(data + end + 2) != question.rclass) return nullptr;
    return StrEqualsNoCase(question.name, name) ? &waiter->second : nullptr;
}
