#pragma once
// Name look-ups (a name's address, or an address's name) off the worker and
// accept threads. getaddrinfo may wait for seconds on a slow or absent DNS
// server, and a step never waits for the network, so a step starts a
// look-up here, keeps the handle in its record and asks Done() on later
// steps, bounding its wait with its own timer.
//
// Every look-up is made for someone: a client address, or the daemon itself
// (kDaemon). A name whose DNS servers never answer holds a thread for as long
// as getaddrinfo waits, and that can't be cancelled. So:
// - A look-up is answered in one of a few places (Settings::threads), of
//   which each address has a share (ClientAddressLimit); one beyond it waits
//   in the address's own line, which is bounded, and the lines together are
//   bounded in the same pooled way, so a group of addresses can't fill them
//   for a newcomer. Waiting ones are let in, whenever a place frees, first
//   of the addresses that have asked the least (in places, in hung places
//   and waiting), so in a burst of names from addresses none yet known to
//   hang, a user who asks for one name goes before those who ask for several.
// - A look-up not answered after Settings::hungAfter is judged hung: it
//   leaves its place to the next one and waits on in a thread of its own,
//   from a bound of such threads with a pooled share per address. One that
//   finds no such thread keeps its place, and its address then counts as
//   hanging: hanging addresses never take the last Settings::reserve places,
//   which stay for the look-ups of everybody else. For Settings::rememberHanging
//   from a look-up judged hung, its address counts as hanging too, also once
//   it has returned: a LAN whose machines keep asking for new names of a
//   domain whose DNS is down asks from addresses whose earlier look-ups have
//   returned. So does the name's registrable domain (PublicSuffixes: never a
//   suffix such as co.uk) once several distinct names of it hung and none of
//   its names has answered since (HungDomains). Waiting look-ups that count
//   as hanging are let in after everybody else's. A name whose DNS answers is
//   thus never kept waiting by names that hang, however many addresses ask
//   for them, nor by one name of its domain that is slow.
// - A look-up not answered after the give-up time, running or waiting, fails
//   then; a running one keeps its thread until getaddrinfo returns. A name
//   whose look-up failed is remembered for a while and fails again at once
//   (NameFailureMemory).
// - A look-up that its caller lets go of (its client has gone) before a
//   thread asks for it is dropped: it asks nothing and leaves its line.
#include "platform/Clocks.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PublicSuffixes;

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
        // After Done(): the host name an address look-up found (else empty).
        std::string HostName() const { return Done() ? m_HostName : std::string(); }
        const std::string& Name() const { return m_Name; }

    private:
        friend class CHostResolver;
        std::string m_Name;
        // The name in small letters: the DNS is asked for it, and failures and hangs are kept by it.
        std::string m_Key;
        // Of a name's look-up, its registrable domain, whose names hang alike.
        std::string m_Domain;
        uint32_t m_Address = 0;
        int32_t m_Error = 0;
        std::string m_HostName;
        std::function<void()> m_OnDone;
        // Taken by whoever finishes the look-up first: its thread, or the give-up.
        std::atomic<bool> m_Finishing{false};
        // Set when a thread asks the DNS: only then does a give-up say the name failed.
        std::atomic<bool> m_Asked{false};
        std::atomic<bool> m_Done{false};
    };

    // Whom a look-up the daemon makes for its own jobs is counted for.
    static inline const std::string kDaemon;

    // Looks a name up; answers 0 and the address (network order), or a Winsock code.
    using LookUpFunction = std::function<int32_t(const std::string& name, uint32_t& address)>;
    // Looks up the name of an address (network order): 0 and the name, or a Winsock code.
    using NameFunction = std::function<int32_t(uint32_t address, std::string& name)>;

    struct Settings {
        // Look-ups answered at once at most; their threads are started as needed.
        size_t threads = 32;
        // Of those, the look-ups one address may have at once.
        size_t perAddress = 4;
        // Of those, the places that addresses with hanging look-ups never take.
        size_t reserve = 8;
        // A look-up not answered by then is judged hung: well above what a
        // DNS server that answers takes, and well below the give-up time. It
        // bounds how long a burst of names that never answer, from addresses
        // not yet known to hang, holds every place.
        std::chrono::milliseconds hungAfter{1000};
        // Threads that look-ups judged hung may hold, beside `threads`.
        size_t hungThreads = 224;
        // Look-ups one address may have waiting beyond its share, and all
        // addresses together: a page that names many hosts waits a little
        // instead of failing.
        size_t waitingPerAddress = 64;
        size_t waitingInAll = 1024;
        // A look-up not answered by then fails (well before the callers'
        // own time-outs, so the client hears of it).
        std::chrono::milliseconds giveUp{15000};
        // How long a name that failed fails at once.
        std::chrono::milliseconds rememberFailure{30000};
        // How long the address and the name of a look-up judged hung count
        // as hanging.
        std::chrono::milliseconds rememberHanging{30000};
        // Distinct names of a domain that must have hung within
        // rememberHanging, none answering since, for the domain to count as
        // hanging: one slow name says nothing of its domain's others.
        size_t namesToHangADomain = 3;
        // Whose registrable domains the names are of; null: the process's.
        const PublicSuffixes* suffixes = nullptr;
        // Failed names remembered at most.
        size_t failuresRemembered = 4096;
        // The real look-ups; tests put in their own.
        LookUpFunction lookUp;
        NameFunction lookUpName;
    };

    explicit CHostResolver(Settings settings);
    // Threads still in a look-up end once it returns; its answer is dropped.
    ~CHostResolver();
    CHostResolver(const CHostResolver&) = delete;
    CHostResolver& operator=(const CHostResolver&) = delete;

    // Starts a look-up of a host name or dotted address for the client
    // address `client` (kDaemon for the daemon's own). A dotted address, a
    // bad name, a name that failed a moment ago and a look-up beyond the
    // client's share and line (10055) are done at once. `onDone`, when given, runs on
    // the resolver's thread after the result is visible, to wake a connection
    // that waits for it; it must not block.
    std::shared_ptr<Lookup> Begin(const std::string& name, const std::string& client,
                                  std::function<void()> onDone = {});

    // Looks up the host name of a dotted address, as Begin does a name's
    // address; text that is no address fails at once (10022).
    std::shared_ptr<Lookup> BeginNameOf(const std::string& address, const std::string& client,
                                        std::function<void()> onDone = {});

    // Begin and BeginNameOf on the process's resolver.
    static std::shared_ptr<Lookup> Start(const std::string& name, const std::string& client,
                                         std::function<void()> onDone = {});
    static std::shared_ptr<Lookup> StartNameOf(const std::string& address, const std::string& client,
                                               std::function<void()> onDone = {});

private:
    // Shared with the resolver's threads, which outlive it.
    struct Pool;
    static CHostResolver& Process();
    // Queues a look-up that is not done at once, in the client's share.
    std::shared_ptr<Lookup> Queue(std::shared_ptr<Lookup> lookup, bool reverse, const std::string& client,
                                  std::function<void()> onDone);
    static void Finish(Lookup& lookup, uint32_t address, int32_t error, std::string hostName = {});

    std::shared_ptr<Pool> m_Pool;
};
