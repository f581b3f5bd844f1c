#include "server/CHostResolver.h"

#include "foundation/CStdSocket.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/DetachedThread.h"
#include "platform/HostNames.h"
#include "platform/WinsockConstants.h"
#include "server/ClientAddressLimit.h"
#include "server/HungDomains.h"
#include "server/NameFailureMemory.h"
#include "server/PublicSuffixes.h"
#include "server/RecentHangs.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

using Moment = platform::SteadyClock::time_point;
using LookupPtr = std::shared_ptr<CHostResolver::Lookup>;

// Nobody waits for the look-up's answer: it was given up, or its caller (a
// client that has gone) let go of it and the resolver holds it alone. Asked
// with the pool's lock held, under which nobody can take it up again.
bool Unwanted(const LookupPtr& lookup) { return lookup->Done() || lookup.use_count() == 1; }

} // namespace

// Shared with the threads, which are detached: a look-up can't be cancelled
// and must never hold up the daemon's stop or a resolver's end. Every member
// function runs with the lock held, but for the threads' own loops.
struct CHostResolver::Pool : std::enable_shared_from_this<Pool> {
    // A look-up let into a place, for the next free thread.
    struct Job {
        LookupPtr lookup;
        std::string client;
        ClientAddressLimit::Slot place;
        bool reverse = false;
    };
    // A look-up beyond its address's share, waiting for a place.
    struct Waiting {
        LookupPtr lookup;
        bool reverse = false;
        // When it came, among all waiting ones.
        uint64_t order = 0;
    };
    using Line = std::pair<const std::string, std::deque<Waiting>>;
    // A look-up a thread asks the DNS for.
    struct Asking {
        LookupPtr lookup;
        std::string client;
        ClientAddressLimit::Slot place;
        ClientAddressLimit::Slot hungPlace;
        Moment hungAt;
        // Judged hung: counted in `hanging` until it returns.
        bool judged = false;
        bool returned = false;
    };
    // Held weakly: a look-up its caller let go of before it was asked is
    // neither asked nor given up.
    struct Watched {
        Moment giveUp;
        std::weak_ptr<Lookup> lookup;

        bool Over() const {
            const LookupPtr held = lookup.lock();
            return !held || held->Done();
        }
    };

    explicit Pool(Settings given)
        : settings(std::move(given)),
          places("name look-ups",
                 [threads = settings.threads, perAddress = settings.perAddress] {
                     // Half the places are a pool for what addresses hold beyond
                     // their first look-up, so a fresh address finds one while
                     // fewer than half of them are held by others' first ones.
                     return ClientAddressLimit::Caps{
                         .perAddress = perAddress, .inAll = threads, .beyondFirst = threads / 2};
                 }),
          hungPlaces("hung name look-ups", [hung = settings.hungThreads] { return ClientAddressLimit::Pooled(hung); }),
          lineCaps{.perAddress = settings.waitingPerAddress,
                   .inAll = settings.waitingInAll,
                   .beyondFirst = settings.waitingInAll / 2},
          failures(settings.failuresRemembered, settings.rememberFailure),
          addressesHung(settings.failuresRemembered, settings.rememberHanging),
          domainsHung(settings.failuresRemembered, settings.rememberHanging, settings.namesToHangADomain) {}

    // The look-up goes to a place within the client's share, or waits in the
    // client's line; false when neither can be.
    bool Place(const LookupPtr& lookup, bool reverse, const std::string& client);
    ClientAddressLimit::Slot TakePlace(const std::string& client, const Lookup& lookup);
    // How likely the look-up is to hang: its address's look-ups that hang
    // now, and one more each for its address having hung lately and its
    // name's domain hanging (HungDomains).
    size_t HangingRank(const std::string& client, const Lookup& lookup);
    // A look-up of the address hung: the address, and the name in its
    // domain's, are remembered.
    void RememberHanging(const Asking& hung, Moment now);
    // The look-ups the line's address has now: in places, in hung places
    // and waiting. In a burst of new names from many addresses, none yet
    // known to hang, one who asks for one name goes before those who ask
    // for several.
    size_t Asked(const Line& line);
    // Drops the look-ups at the line's front that nobody waits for any more.
    void DropUnwanted(std::deque<Waiting>& line);
    // Lets waiting look-ups into the places their shares allow now, those of
    // the addresses that hold the least first.
    void AdmitWaiting();
    // A look-up that has not been answered in time leaves its place.
    void Judge(const std::shared_ptr<Asking>& hung);
    // The look-up waits on in a thread of its own, and its place frees.
    bool MoveToHungPlace(Asking& hung);
    // True when a thread will take the next look-up.
    bool StartThreads();

    void RunThread();
    // Asks the DNS for a job's look-up (without the lock) and finishes it.
    void Ask(Job& job);
    // Gives up look-ups past their time and judges those that hang.
    void Watch();
    void GiveUpFront(std::unique_lock<std::mutex>& lock);

    const Settings settings;
    ClientAddressLimit places;
    ClientAddressLimit hungPlaces;
    const ClientAddressLimit::Caps lineCaps;
    NameFailureMemory failures;
    RecentHangs addressesHung;
    HungDomains domainsHung;
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable watch;
    std::deque<Job> admitted;
    std::unordered_map<std::string, std::deque<Waiting>> lines; // by client address
    size_t inLines = 0;
    uint64_t nextOrder = 0;
    std::deque<Watched> running;
    // The watch list's size at which those over are dropped next.
    size_t pruneAt = 0;
    // In the order asked, which is the order they are judged in.
    std::deque<std::shared_ptr<Asking>> asking;
    // Judged hung while no hung place was free: they keep their place.
    std::vector<std::shared_ptr<Asking>> stuck;
    // Look-ups judged hung and not yet returned, by client address.
    std::unordered_map<std::string, size_t> hanging;
    size_t threads = 0;
    size_t idle = 0;
    bool watching = false;
    bool stopping = false;
};

bool CHostResolver::Pool::Place(const LookupPtr& lookup, bool reverse, const std::string& client) {
    // Without a thread the look-up would wait for good: it fails now, and the
    // next one tries to start one again.
    if (!StartThreads()) return false;
    auto line = lines.find(client);
    if (line != lines.end()) {
        // The look-ups of the address's connections that have gone leave
        // its line, wherever they wait.
        const size_t before = line->second.size();
        std::erase_if(line->second, [](const Waiting& waiting) { return Unwanted(waiting.lookup); });
        inLines -= before - line->second.size();
        if (line->second.empty()) line = (lines.erase(line), lines.end());
    }
    // Behind the address's waiting ones, so its look-ups start in the order asked.
    if (line == lines.end()) {
        if (auto place = TakePlace(client, *lookup)) {
            admitted.push_back({lookup, client, std::move(place), reverse});
            return StartThreads();
        }
    }
    const size_t own = line == lines.end() ? 0 : line->second.size();
    if (!ClientAddressLimit::Allows(lineCaps, {.address = own, .inAll = inLines, .addresses = lines.size()}))
        return false;
    lines[client].push_back({lookup, reverse, nextOrder++});
    ++inLines;
    return true;
}

ClientAddressLimit::Slot CHostResolver::Pool::TakePlace(const std::string& client, const Lookup& lookup) {
    if (places.HeldInAll() + settings.reserve >= settings.threads && HangingRank(client, lookup) > 0)
        return {};
    return places.Take(client, ClientAddressLimit::Refusal::Waits);
}

size_t CHostResolver::Pool::HangingRank(const std::string& client, const Lookup& lookup) {
    const Moment now = platform::SteadyNow();
    auto hung = hanging.find(client);
    size_t rank = hung == hanging.end() ? 0 : hung->second;
    rank += addressesHung.Holds(client, now);
    if (!lookup.m_Domain.empty()) rank += domainsHung.Holds(lookup.m_Domain, now);
    return rank;
}

void CHostResolver::Pool::RememberHanging(const Asking& hung, Moment now) {
    addressesHung.Remember(hung.client, now);
    const Lookup& lookup = *hung.lookup;
    if (!lookup.m_Domain.empty()) domainsHung.Hung(lookup.m_Domain, lookup.m_Key, now);
}

size_t CHostResolver::Pool::Asked(const Line& line) {
    return places.Held(line.first) + hungPlaces.Held(line.first) + line.second.size();
}

void CHostResolver::Pool::DropUnwanted(std::deque<Waiting>& line) {
    while (!line.empty() && Unwanted(line.front().lookup)) {
        line.pop_front();
        --inLines;
    }
}

void CHostResolver::Pool::AdmitWaiting() {
    struct Candidate {
        std::tuple<size_t, size_t, uint64_t> rank; // hanging, asked, since when
        Line* line;
    };
    std::vector<Candidate> candidates;
    // Every place held: nobody is let in, and the lines are not looked at.
    for (bool admittedAny = true; admittedAny && !lines.empty() && places.HeldInAll() < settings.threads;) {
        admittedAny = false;
        candidates.clear();
        for (Line& line : lines) {
            DropUnwanted(line.second);
            if (line.second.empty()) continue;
            const Waiting& front = line.second.front();
            candidates.push_back({{HangingRank(line.first, *front.lookup), Asked(line), front.order}, &line});
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
        // One look-up per address and round, so the first in rank are let in first.
        for (const Candidate& candidate : candidates) {
            Waiting& front = candidate.line->second.front();
            auto place = TakePlace(candidate.line->first, *front.lookup);
            if (!place) continue;
            admitted.push_back({std::move(front.lookup), candidate.line->first, std::move(place), front.reverse});
            candidate.line->second.pop_front();
            --inLines;
            admittedAny = true;
        }
        std::erase_if(lines, [](const Line& line) { return line.second.empty(); });
    }
    if (!admitted.empty() && StartThreads()) ready.notify_all();
}

void CHostResolver::Pool::Judge(const std::shared_ptr<Asking>& hung) {
    hung->judged = true;
    ++hanging[hung->client];
    // Known at once, so that the look-ups waiting behind it of the same
    // domain stand back for everybody else's.
    RememberHanging(*hung, platform::SteadyNow());
    if (!MoveToHungPlace(*hung)) stuck.push_back(hung);
}

bool CHostResolver::Pool::MoveToHungPlace(Asking& hung) {
    auto hungPlace = hungPlaces.Take(hung.client, ClientAddressLimit::Refusal::Waits);
    if (!hungPlace) return false;
    hung.hungPlace = std::move(hungPlace);
    hung.place.Release();
    return true;
}

bool CHostResolver::Pool::StartThreads() {
    if (stopping) return false;
    if (!watching) watching = platform::StartDetachedThread([self = shared_from_this()] { self->Watch(); });
    if (!watching) return false;
    // Every admitted look-up holds a place, and the places and the hung
    // places are as many as the threads may be: a thread is started
    // whenever none is idle.
    if (idle > admitted.size()) return true;
    if (threads < settings.threads + settings.hungThreads &&
        platform::StartDetachedThread([self = shared_from_this()] { self->RunThread(); })) {
        ++threads;
        ++idle;
    }
    return threads > 0;
}

void CHostResolver::Pool::RunThread() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ready.wait(lock, [&] { return stopping || !admitted.empty(); });
        if (stopping) {
            --threads;
            --idle;
            return;
        }
        Job job = std::move(admitted.front());
        admitted.pop_front();
        --idle;
        // One given up while it waited, or let go of by its caller, asks
        // nothing: its place goes back.
        if (!Unwanted(job.lookup)) {
            lock.unlock();
            Ask(job);
            lock.lock();
        }
        job.place.Release();
        ++idle;
        AdmitWaiting();
        // Threads beyond the places and the look-ups that hang now served
        // look-ups that hung: once those are over, they end.
        if (threads > settings.threads + hungPlaces.HeldInAll() && admitted.empty()) {
            --threads;
            --idle;
            return;
        }
    }
}

void CHostResolver::Pool::Ask(Job& job) {
    auto asked = std::make_shared<Asking>();
    asked->lookup = job.lookup;
    asked->client = job.client;
    asked->place = std::move(job.place);
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked->hungAt = platform::SteadyNow() + settings.hungAfter;
        asking.push_back(asked);
        if (asking.size() == 1) watch.notify_one();
    }
    Lookup& lookup = *job.lookup;
    lookup.m_Asked.store(true, std::memory_order_release);
    const std::string& key = lookup.m_Key;
    uint32_t address = 0;
    std::string hostName;
    const int32_t error = job.reverse ? settings.lookUpName(*platform::ParseIPv4(key), hostName)
                                      : settings.lookUp(key, address);
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked->returned = true;
        const Moment now = platform::SteadyNow();
        const bool hung = asked->judged || now >= asked->hungAt;
        if (error == 0)
            failures.Forget(key);
        else
            failures.Remember(key, error, hung, now);
        // A name that answered, however late, shows its domain's DNS works.
        // One that hung and failed counts for a while from its return.
        if (error == 0 && !lookup.m_Domain.empty())
            domainsHung.Answered(lookup.m_Domain);
        else if (hung)
            RememberHanging(*asked, now);
        if (asked->judged) {
            if (--hanging[asked->client] == 0) hanging.erase(asked->client);
            std::erase(stuck, asked);
        }
        const bool heldHungPlace = static_cast<bool>(asked->hungPlace);
        asked->place.Release();
        asked->hungPlace.Release();
        // A hung place freed: a look-up that hangs in a place may move on to it.
        if (heldHungPlace)
            std::erase_if(stuck, [&](const std::shared_ptr<Asking>& other) { return MoveToHungPlace(*other); });
    }
    // A look-up given up already keeps its failure; this answer is dropped.
    if (error == 0)
        Finish(lookup, address, 0, std::move(hostName));
    else
        Finish(lookup, 0, error);
}

void CHostResolver::Pool::Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        while (!running.empty() && running.front().Over()) running.pop_front();
        while (!asking.empty() && asking.front()->returned) asking.pop_front();
        const Moment now = platform::SteadyNow();
        if (!asking.empty() && asking.front()->hungAt <= now) {
            const std::shared_ptr<Asking> hung = std::move(asking.front());
            asking.pop_front();
            Judge(hung);
            AdmitWaiting();
            continue;
        }
        if (!running.empty() && running.front().giveUp <= now) {
            GiveUpFront(lock);
            continue;
        }
        // Every look-up gets the same times, so the fronts come first.
        Moment next = Moment::max();
        if (!running.empty()) next = running.front().giveUp;
        if (!asking.empty()) next = std::min(next, asking.front()->hungAt);
        if (next == Moment::max())
            watch.wait(lock);
        else
            watch.wait_until(lock, platform::SystemSteadyFor(next));
    }
}

void CHostResolver::Pool::GiveUpFront(std::unique_lock<std::mutex>& lock) {
    LookupPtr overdue = running.front().lookup.lock();
    running.pop_front();
    if (!overdue) return;
    // One that waited behind others' look-ups says nothing of its name.
    if (overdue->m_Asked.load(std::memory_order_acquire))
        failures.Remember(overdue->m_Key, win::WSATRY_AGAIN, true, platform::SteadyNow());
    lock.unlock();
    Finish(*overdue, 0, win::WSATRY_AGAIN);
    lock.lock();
}

CHostResolver::CHostResolver(Settings settings) {
    if (!settings.lookUp) {
        settings.lookUp = [](const std::string& name, uint32_t& address) {
            int32_t error = 0;
            if (!CStdSocket::ResolveHost(name, address, &error) && error == 0) error = win::WSAHOST_NOT_FOUND;
            return error;
        };
    }
    if (!settings.lookUpName) settings.lookUpName = platform::LookUpHostName;
    if (!settings.suffixes) settings.suffixes = &PublicSuffixes::Process();
    m_Pool = std::make_shared<Pool>(std::move(settings));
}

CHostResolver::~CHostResolver() {
    {
        std::lock_guard<std::mutex> lock(m_Pool->mutex);
        m_Pool->stopping = true;
    }
    m_Pool->ready.notify_all();
    m_Pool->watch.notify_all();
}

CHostResolver& CHostResolver::Process() {
    // Never destroyed: its threads outlive the static objects.
    static auto* const resolver = new CHostResolver(Settings{});
    return *resolver;
}

std::shared_ptr<CHostResolver::Lookup> CHostResolver::Start(const std::string& name, const std::string& client,
                                                            std::function<void()> onDone) {
    return Process().Begin(name, client, std::move(onDone));
}

std::shared_ptr<CHostResolver::Lookup> CHostResolver::StartNameOf(const std::string& address,
                                                                  const std::string& client,
                                                                  std::function<void()> onDone) {
    return Process().BeginNameOf(address, client, std::move(onDone));
}

std::shared_ptr<CHostResolver::Lookup> CHostResolver::BeginNameOf(const std::string& address,
                                                                  const std::string& client,
                                                                  std::function<void()> onDone) {
    auto lookup = std::make_shared<Lookup>();
    lookup->m_Name = address;
    if (!platform::ParseIPv4(address)) {
        Finish(*lookup, 0, win::WSAEINVAL);
        return lookup;
    }
    return Queue(std::move(lookup), true, client, std::move(onDone));
}

std::shared_ptr<CHostResolver::Lookup> CHostResolver::Begin(const std::string& name, const std::string& client,
                                                            std::function<void()> onDone) {
    auto lookup = std::make_shared<Lookup>();
    lookup->m_Name = name;
    if (auto address = platform::ParseIPv4(name)) {
        Finish(*lookup, *address, 0);
        return lookup;
    }
    if (name.empty() || name.size() > CStdSocket::kMaxHostText) {
        Finish(*lookup, 0, win::WSAHOST_NOT_FOUND);
        return lookup;
    }
    return Queue(std::move(lookup), false, client, std::move(onDone));
}

// A name and an address text never share a key in the remembered failures:
// a dotted address is never looked up as a name.
std::shared_ptr<CHostResolver::Lookup> CHostResolver::Queue(std::shared_ptr<Lookup> lookup, bool reverse,
                                                            const std::string& client, std::function<void()> onDone) {
    Pool& pool = *m_Pool;
    lookup->m_Key = StrToLower(lookup->Name());
    const std::string& key = lookup->m_Key;
    if (!reverse) lookup->m_Domain = pool.settings.suffixes->RegistrableDomain(key);
    std::unique_lock<std::mutex> lock(pool.mutex);
    // Taken under the lock, so the watch list stays in the order of its give-ups.
    const Moment now = platform::SteadyNow();
    int32_t error = pool.failures.Find(key, now);
    if (error == 0) error = pool.Place(lookup, reverse, client) ? 0 : win::WSAENOBUFS;
    if (error != 0) {
        lock.unlock();
        Finish(*lookup, 0, error);
        return lookup;
    }
    lookup->m_OnDone = std::move(onDone);
    // Look-ups over behind a slow first one are dropped from the watch now
    // and then: whenever it has doubled since, so a look-up pays for its own.
    if (pool.running.size() >= pool.pruneAt) {
        std::erase_if(pool.running, [](const Pool::Watched& watched) { return watched.Over(); });
        pool.pruneAt = 2 * std::max(pool.settings.threads, pool.running.size());
    }
    pool.running.push_back({now + pool.settings.giveUp, lookup});
    pool.ready.notify_one();
    pool.watch.notify_one();
    return lookup;
}

void CHostResolver::Finish(Lookup& lookup, uint32_t address, int32_t error, std::string hostName) {
    if (lookup.m_Finishing.exchange(true, std::memory_order_acq_rel)) return;
    lookup.m_Address = address;
    lookup.m_Error = error;
    lookup.m_HostName = std::move(hostName);
    lookup.m_Done.store(true, std::memory_order_release);
    if (lookup.m_OnDone) lookup.m_OnDone();
}

