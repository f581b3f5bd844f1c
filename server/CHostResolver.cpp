#include "server/CHostResolver.h"

#include "foundation/CStdSocket.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/DetachedThread.h"
#include "platform/HostNames.h"
#include "platform/WinsockConstants.h"
#include "server/ClientAddressLimit.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

using Moment = platform::SteadyClock::time_point;

struct Failure {
    int32_t error = 0;
    Moment until;
};

} // namespace

// Shared with the threads, which are detached: a look-up can't be cancelled
// and must never hold up the daemon's stop or a resolver's end.
struct CHostResolver::Pool {
    struct Job {
        std::shared_ptr<Lookup> lookup;
        ClientAddressLimit::Slot share;
        bool reverse = false;
    };
    // A look-up beyond its address's share, waiting for it to free.
    struct Waiting {
        std::shared_ptr<Lookup> lookup;
        bool reverse = false;
    };
    struct Watched {
        Moment giveUp;
        std::shared_ptr<Lookup> lookup;
    };

    explicit Pool(Settings given)
        : settings(std::move(given)),
          shares("name look-ups", [threads = settings.threads, perAddress = settings.perAddress] {
              // Half the threads are a pool for what addresses hold beyond their
              // first look-up, so a fresh address finds a thread while fewer than
              // half of them are held by others' first ones.
              return ClientAddressLimit::Caps{.perAddress = perAddress, .inAll = threads, .beyondFirst = threads / 2};
          }) {}

    // The failure remembered for the name, if it is still fresh.
    const Failure* RememberedFailure(const std::string& key, Moment now) {
        auto found = failures.find(key);
        if (found == failures.end()) return nullptr;
        if (found->second.until > now) return &found->second;
        failures.erase(found);
        return nullptr;
    }

    void Remember(const std::string& key, int32_t error, Moment now) {
        if (error == 0) {
            failures.erase(key);
            return;
        }
        if (failures.size() >= settings.failuresRemembered && !failures.count(key)) {
            std::erase_if(failures, [now](const auto& item) { return item.second.until <= now; });
            // Still full: the one that is forgotten soonest makes room.
            if (failures.size() >= settings.failuresRemembered) {
                failures.erase(std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
                    return a.second.until < b.second.until;
                }));
            }
        }
        if (settings.failuresRemembered > 0) failures[key] = {error, now + settings.rememberFailure};
    }

    const Settings settings;
    ClientAddressLimit shares;
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable watch;
    std::deque<Job> waiting;
    std::unordered_map<std::string, std::deque<Waiting>> lines; // by client address
    size_t inLines = 0;
    std::deque<Watched> running;
    std::unordered_map<std::string, Failure> failures;
    size_t threads = 0;
    size_t idle = 0;
    bool watching = false;
    bool stopping = false;
};

CHostResolver::CHostResolver(Settings settings) {
    if (!settings.lookUp) {
        settings.lookUp = [](const std::string& name, uint32_t& address) {
            int32_t error = 0;
            if (!CStdSocket::ResolveHost(name, address, &error) && error == 0) error = win::WSAHOST_NOT_FOUND;
            return error;
        };
    }
    if (!settings.lookUpName) settings.lookUpName = platform::LookUpHostName;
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
    const Moment now = platform::SteadyNow();
    std::unique_lock<std::mutex> lock(pool.mutex);
    const Failure* failure = pool.RememberedFailure(StrToLower(lookup->Name()), now);
    int32_t error = failure ? failure->error : 0;
    if (error == 0) error = Place(lookup, reverse, client) ? 0 : win::WSAENOBUFS;
    if (error != 0) {
        lock.unlock();
        Finish(*lookup, 0, error);
        return lookup;
    }
    lookup->m_OnDone = std::move(onDone);
    // Look-ups done behind a slow first one are dropped from the watch now and
    // then, so it holds about as many as may run.
    if (pool.running.size() >= 2 * pool.settings.threads)
        std::erase_if(pool.running, [](const Pool::Watched& watched) { return watched.lookup->Done(); });
    pool.running.push_back({now + pool.settings.giveUp, lookup});
    pool.ready.notify_one();
    pool.watch.notify_one();
    return lookup;
}

bool CHostResolver::Place(const std::shared_ptr<Lookup>& lookup, bool reverse, const std::string& client) {
    Pool& pool = *m_Pool;
    // Without a thread the look-up would wait for good: it fails now, and the
    // next one tries to start one again.
    if (!StartThreads(m_Pool)) return false;
    auto line = pool.lines.find(client);
    // Behind the address's waiting ones, so its look-ups start in the order asked.
    if (line == pool.lines.end()) {
        if (auto share = pool.shares.Take(client, ClientAddressLimit::Refusal::Waits)) {
            pool.waiting.push_back({lookup, std::move(share), reverse});
            return StartThreads(m_Pool);
        }
    }
    if (pool.inLines >= pool.settings.waitingInAll) return false;
    std::deque<Pool::Waiting>& waiting = line == pool.lines.end() ? pool.lines[client] : line->second;
    // Those given up meanwhile make room.
    while (!waiting.empty() && waiting.front().lookup->Done()) {
        waiting.pop_front();
        --pool.inLines;
    }
    if (waiting.size() >= pool.settings.waitingPerAddress) {
        if (waiting.empty()) pool.lines.erase(client);
        return false;
    }
    waiting.push_back({lookup, reverse});
    ++pool.inLines;
    return true;
}

void CHostResolver::AdmitWaiting(const std::shared_ptr<Pool>& pool) {
    for (auto line = pool->lines.begin(); line != pool->lines.end();) {
        std::deque<Pool::Waiting>& waiting = line->second;
        while (!waiting.empty()) {
            if (!waiting.front().lookup->Done()) {
                auto share = pool->shares.Take(line->first, ClientAddressLimit::Refusal::Waits);
                if (!share) break;
                pool->waiting.push_back({std::move(waiting.front().lookup), std::move(share), waiting.front().reverse});
            }
            waiting.pop_front();
            --pool->inLines;
        }
        line = waiting.empty() ? pool->lines.erase(line) : std::next(line);
    }
    if (!pool->waiting.empty() && StartThreads(pool)) pool->ready.notify_all();
}

bool CHostResolver::StartThreads(const std::shared_ptr<Pool>& shared) {
    Pool& pool = *shared;
    if (!pool.watching) pool.watching = platform::StartDetachedThread([shared] { WatchGiveUps(shared); });
    if (!pool.watching) return false;
    // Every queued look-up holds a share, and the shares are as many as the
    // threads: a thread is started whenever none is idle.
    if (pool.idle > pool.waiting.size()) return true;
    if (pool.threads < pool.settings.threads && platform::StartDetachedThread([shared] { RunThread(shared); })) {
        ++pool.threads;
        ++pool.idle;
    }
    return pool.threads > 0;
}

void CHostResolver::Finish(Lookup& lookup, uint32_t address, int32_t error, std::string hostName) {
    if (lookup.m_Finishing.exchange(true, std::memory_order_acq_rel)) return;
    lookup.m_Address = address;
    lookup.m_Error = error;
    lookup.m_HostName = std::move(hostName);
    lookup.m_Done.store(true, std::memory_order_release);
    if (lookup.m_OnDone) lookup.m_OnDone();
}

void CHostResolver::RunThread(const std::shared_ptr<Pool>& pool) {
    for (;;) {
        Pool::Job job;
        {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->ready.wait(lock, [&] { return pool->stopping || !pool->waiting.empty(); });
            if (pool->stopping) {
                --pool->threads;
                --pool->idle;
                return;
            }
            job = std::move(pool->waiting.front());
            pool->waiting.pop_front();
            --pool->idle;
        }
        // One given up while it waited asks nothing: its thread and share go back.
        if (job.lookup->Done()) {
            job.share.Release();
            std::lock_guard<std::mutex> lock(pool->mutex);
            ++pool->idle;
            AdmitWaiting(pool);
            continue;
        }
        job.lookup->m_Asked.store(true, std::memory_order_release);
        const std::string key = StrToLower(job.lookup->Name());
        uint32_t address = 0;
        std::string hostName;
        const int32_t error = job.reverse ? pool->settings.lookUpName(*platform::ParseIPv4(key), hostName)
                                          : pool->settings.lookUp(key, address);
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            pool->Remember(key, error, platform::SteadyNow());
            ++pool->idle;
        }
        // A look-up given up already keeps its failure; this answer is dropped.
        if (error == 0) {
            Finish(*job.lookup, address, 0, std::move(hostName));
        } else {
            Finish(*job.lookup, 0, error);
        }
        job.lookup.reset();
        job.share.Release();
        std::lock_guard<std::mutex> lock(pool->mutex);
        AdmitWaiting(pool);
    }
}

void CHostResolver::WatchGiveUps(const std::shared_ptr<Pool>& pool) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    while (!pool->stopping) {
        // Every look-up gets the same time, so the first one is given up first.
        while (!pool->running.empty() && pool->running.front().lookup->Done()) pool->running.pop_front();
        if (pool->running.empty()) {
            pool->watch.wait(lock);
            continue;
        }
        const Moment giveUp = pool->running.front().giveUp;
        if (platform::SteadyNow() < giveUp) {
            pool->watch.wait_until(lock, platform::SystemSteadyFor(giveUp));
            continue;
        }
        std::shared_ptr<Lookup> overdue = std::move(pool->running.front().lookup);
        pool->running.pop_front();
        // One that waited behind others' look-ups says nothing of its name.
        if (overdue->m_Asked.load(std::memory_order_acquire))
            pool->Remember(StrToLower(overdue->Name()), win::WSATRY_AGAIN, platform::SteadyNow());
        lock.unlock();
        Finish(*overdue, 0, win::WSATRY_AGAIN);
        lock.lock();
    }
}
