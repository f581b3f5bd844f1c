#pragma once
// Counts what each client address holds at once of one kind of thing that
// takes descriptors (relays, TFTP transfers), so that one address can't take
// the descriptors every other client needs; a bound over all addresses keeps
// many addresses (or forged ones) from doing it together. A refused address
// is written to "Server.log" at most once a minute. Safe for any thread.
//
// A fixed share per address still lets a handful of busy addresses hold the
// whole bound, and a newcomer then gets nothing. With a pool for what the
// addresses hold beyond their first one (Caps::beyondFirst), an address's
// share shrinks as more addresses hold, and what lies outside that pool is
// left for the first ones of addresses yet to come.
#include "platform/Clocks.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

class ClientAddressLimit {
public:
    using Clock = platform::SteadyClock;
    static constexpr std::chrono::seconds kLogGap{60};

    static constexpr size_t kNoPool = SIZE_MAX;

    struct Caps {
        size_t perAddress = 0;
        size_t inAll = 0;
        // Bound on what all addresses hold beyond their first one; an address
        // holding some then gets one more while it holds fewer than
        // 1 + beyondFirst / (addresses holding + 1). kNoPool: fixed shares.
        size_t beyondFirst = kNoPool;
    };

    // What is held when an address asks for one more.
    struct Holding {
        size_t address = 0;   // by the address that asks
        size_t inAll = 0;     // by all addresses
        size_t addresses = 0; // addresses holding at least one
    };

    // Caps of `inAll` whose half is the pool beyond first ones: alone, an
    // address gets its first and half the pool.
    static Caps Pooled(size_t inAll) { return {.perAddress = SIZE_MAX, .inAll = inAll, .beyondFirst = inAll / 2}; }

    // True when the caps let the address take one more.
    static bool Allows(const Caps& caps, const Holding& now);

    // One thing held for an address; given back when the slot goes. An
    // empty slot holds nothing: the address was refused.
    class Slot {
    public:
        Slot() = default;
        ~Slot() { Release(); }
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        explicit operator bool() const { return m_Limit != nullptr; }
        void Release();

    private:
        friend class ClientAddressLimit;
        Slot(ClientAddressLimit* limit, std::string address) : m_Limit(limit), m_Address(std::move(address)) {}

        ClientAddressLimit* m_Limit = nullptr;
        std::string m_Address;
    };

    // `what` names the things in the log line ("relays"); `caps` is asked at
    // every take, so the caps follow the descriptor limit as it is now.
    ClientAddressLimit(std::string what, std::function<Caps()> caps);

    // A slot for the address, or an empty slot when the address holds its
    // share already or every slot is taken. A refusal is logged unless the
    // caller lets what it refused wait for a slot instead (Refusal::Waits).
    enum class Refusal { Logged, Waits };
    Slot Take(const std::string& address, Refusal refusal = Refusal::Logged);
    size_t Held(const std::string& address) const;
    size_t HeldInAll() const;

    // A share of the descriptors the process may open, counted in things of
    // `descriptorsEach` descriptors, and never below `least`.
    static size_t ShareOfDescriptors(size_t parts, size_t descriptorsEach, size_t least);

private:
    void Give(const std::string& address);
    // The line to log for a refusal of the address, when its last one is a
    // minute old; empty otherwise. It runs under the lock that every take
    // waits for, so it costs the same however many addresses were refused.
    std::string RefusalLine(const std::string& address, size_t held, Clock::time_point now);
    // Forgets at most a few addresses whose logged refusal is a minute old.
    void ForgetOldRefusals(Clock::time_point now);

    const std::string m_What;
    const std::function<Caps()> m_Caps;
    mutable std::mutex m_Lock;
    std::unordered_map<std::string, size_t> m_Held;
    size_t m_HeldInAll = 0;
    // When each address's refusal was last logged, and the same in the order
    // logged: the oldest are forgotten from the front, a few at each refusal.
    std::unordered_map<std::string, Clock::time_point> m_LastLogged;
    std::deque<std::pair<Clock::time_point, std::string>> m_LoggedInOrder;
};
