#pragma once
// Name look-ups off the worker threads. getaddrinfo may wait for seconds on a
// slow or absent DNS server, and a step never waits for the network, so a
// step starts a look-up here, keeps the handle in its record and asks
// Done() on later steps, bounding its wait with its own timer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CHostResolver {
public:
    // One look-up; shared by the caller's record and the resolver thread, so
    // either may let go first.
    class Lookup {
    public:
        bool Done() const { return m_Done.load(std::memory_order_acquire); }
        // After Done(): true when an IPv4 address was found.
        bool Found() const { return Done() && m_Error == 0; }
        // After Done(): the address in network order (0 when not found).
        uint32_t Address() const { return Done() ? m_Address : 0; }
        // After Done(): the Winsock code of a failed look-up, else 0.
        int32_t Error() const { return Done() ? m_Error : 0; }
        const std::string& Name() const { return m_Name; }

    private:
        friend class CHostResolver;
        std::string m_Name;
        uint32_t m_Address = 0;
        int32_t m_Error = 0;
        std::function<void()> m_OnDone;
        std::atomic<bool> m_Done{false};
    };

    // Starts a look-up of a host name or dotted address. A dotted address,
    // and a look-up refused because too many are waiting (10055), are done at
    // once. `onDone`, when given, runs on the resolver thread after the
    // result is visible, to wake a connection that waits for it; it must not
    // block.
    static std::shared_ptr<Lookup> Start(const std::string& name, std::function<void()> onDone = {});

    // Look-ups waiting for a thread at most; more are refused at once.
    static constexpr size_t kMaxWaiting = 1024;
    // Threads that look up names; a few slow names don't hold up the rest.
    static constexpr int kThreads = 4;

private:
    static void Finish(Lookup& lookup, uint32_t address, int32_t error);
    static void RunThread();
};
