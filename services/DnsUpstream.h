#pragma once
// The UDP sockets through which one DNS service forwards queries upstream,
// shared by all its queries in flight, and the matching of the answers that
// come back to the queries that wait for them.
//
// A socket per query would cost a socket, a bind, an epoll registration and
// a close per query; one socket on one port for ever would make the port an
// attacker must hit a constant, so that forging an answer comes down to
// guessing the 16-bit identifier. The middle way: a few sockets, each on a
// port the kernel picks, each retired after kQueriesPerSocket queries or
// kSocketLifetime, whichever comes first, and a query goes out on one of
// them picked at random. A retired socket stays open only until the last
// query sent on it has ended. No socket ever serves past its quota or its
// lifetime: while too many retired sockets still wait for theirs, a new
// query is refused rather than sent from a worn one.
//
// The identifiers and the choice of socket are drawn from the kernel's
// random source for each query (platform/SystemRandom.h), never from a
// generator seeded once, whose seed would tell every later draw.
//
// The shared sockets serve the configured servers only. A server an answer
// named (a referral) is asked from a socket of the query's own: otherwise
// any name server on the Internet could learn the shared ports by being
// asked, and forge answers to the other queries waiting on them.
//
// An answer is taken only when its identifier is one the query went out
// under on that very socket, it comes from port 53 (or the port given) of a
// server the query was sent to, it is a response, and its first question is
// the query's. Anything else is dropped: the right answer may still come.
//
// The readiness wait reads the sockets (Drain), hands each matched answer
// to its query and wakes the query's connection; no step waits for them.
#include "platform/Clocks.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CStdSocket;

class DnsUpstream {
public:
    using Clock = platform::SteadyClock;
    // Sockets queries are sent on at one time.
    static constexpr size_t kLiveSockets = 8;
    static constexpr int kQueriesPerSocket = 100;
    static constexpr std::chrono::seconds kSocketLifetime{10};
    // Retired sockets still open for their queries, beside the live ones: at
    // most kLiveSockets + kMaxRetired shared sockets are open. While that
    // many are, a worn socket is not replaced, and a query that finds no
    // live socket with quota and lifetime left is refused.
    static constexpr size_t kMaxRetired = 64;
    // Sockets of single queries, for the servers referrals name, at most;
    // past it such a query is refused.
    static constexpr size_t kMaxOwnSockets = 256;
    // Queries waiting on one socket, at most: a bound on the table, and room
    // enough that a free random identifier is found in a few draws.
    static constexpr size_t kMaxWaitingPerSocket = 4096;
    // Answers one query holds before it takes them; later ones are dropped.
    static constexpr size_t kMaxHeldAnswers = 4;
    // Datagrams one drain reads from one socket before others have their turn.
    static constexpr int kDatagramsPerDrain = 64;

    struct Question {
        std::string name;
        uint16_t type = 0;
        uint16_t rclass = 0;
    };
    struct Answer {
        std::vector<uint8_t> message;
        std::string sender; // the server's address, dotted
    };
    // Whom a query is sent to: the configured servers, over the shared
    // sockets, or servers an answer named, over a socket of the query's own
    // (one for all its sendings while its bind address stays).
    enum class Route { kShared, kOwnSocket };
    // Told the descriptor of every socket opened, for the readiness wait to
    // watch with Drain; false when it can't be watched (the socket is not used).
    using Watch = std::function<bool(int fd)>;

    DnsUpstream(uint16_t serverPort, Watch watch);
    ~DnsUpstream();
    DnsUpstream(const DnsUpstream&) = delete;
    DnsUpstream& operator=(const DnsUpstream&) = delete;

    // A query that waits for answers to `question`; its answers wake the
    // connection `connectionId`. The key names it in the calls below.
    uint64_t Open(uint64_t connectionId, const Question& question);
    // Sends `message` to each server from a socket bound to `bindAddress`,
    // under an identifier that is random, free on that socket and none of
    // `usedIds`; the identifier is written into the message. Nothing when no
    // socket may take it (every one full or worn, or too many of their own):
    // the query is then lost like a dropped datagram.
    std::optional<uint16_t> Send(uint64_t key, std::vector<uint8_t>& message, const std::vector<std::string>& servers,
                                 const std::string& bindAddress, const std::vector<uint16_t>& usedIds,
                                 Route route = Route::kShared);
    // The oldest answer matched to the query and not yet taken.
    std::optional<Answer> TakeAnswer(uint64_t key);
    // The query has ended: answers that come later are dropped.
    void Close(uint64_t key);

    // The readiness wait's handler of a watched descriptor: reads what waits
    // and adds the connections whose answers came to `wake`.
    static void Drain(int fd, std::vector<uint64_t>& wake);

    // Open sockets, retired ones and the queries' own included.
    size_t SocketCount() const;

private:
    struct Pending {
        uint64_t key;
        std::vector<std::string> servers;
    };
    struct Slot;
    struct Waiter {
        uint64_t connectionId = 0;
        Question question;
        std::vector<std::pair<Slot*, uint16_t>> sent;
        std::deque<Answer> answers;
    };
    enum class Role { kLive, kRetired, kOwn };

    Slot* PickSlot(const std::string& bindAddress);
    Slot* OwnSlot(const Waiter& waiter, const std::string& bindAddress);
    void RetireDue(const std::string& bindAddress);
    size_t CountOf(Role role) const;
    Slot* OpenSlot(const std::string& bindAddress, Role role);
    // Closes the retired and own sockets no query waits on any more.
    void CloseUnused();
    void CloseSlot(std::unique_ptr<Slot>& slot);
    uint16_t FreeIdentifier(const Slot& slot, const std::vector<uint16_t>& usedIds);
    void DrainSlot(Slot& slot, std::vector<uint64_t>& wake);
    // The query the answer is for, or null.
    Waiter* Match(Slot& slot, const uint8_t* data, size_t length, const std::string& sender, uint16_t senderPort);

    const uint16_t m_ServerPort;
    const Watch m_Watch;
    std::vector<std::unique_ptr<Slot>> m_Slots; // live and retired, in no order
    std::unordered_map<uint64_t, Waiter> m_Waiters;
    uint64_t m_NextKey = 1;
};
