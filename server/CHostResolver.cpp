#include "server/CHostResolver.h"

#include "foundation/CStdSocket.h"
#include "platform/DetachedThread.h"
#include "platform/HostNames.h"
#include "platform/WinsockConstants.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// The queue lives for the whole process: its threads are detached, since a
// look-up can't be cancelled and must never hold up the daemon's stop.
struct ResolverQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<CHostResolver::Lookup>> waiting;
    bool started = false;
};

ResolverQueue& Queue() {
    static auto* queue = new ResolverQueue;
    return *queue;
}

} // namespace

std::shared_ptr<CHostResolver::Lookup> CHostResolver::Start(const std::string& name, std::function<void()> onDone) {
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
    auto& queue = Queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.waiting.size() >= kMaxWaiting) {
        Finish(*lookup, 0, win::WSAENOBUFS);
        return lookup;
    }
    if (!queue.started) {
        int started = 0;
        while (started < kThreads && platform::StartDetachedThread(RunThread)) ++started;
        // Without a thread the lookup would wait for good: it fails now, and
        // the next one tries to start them again.
        if (started == 0) {
            Finish(*lookup, 0, win::WSAENOBUFS);
            return lookup;
        }
        queue.started = true;
    }
    lookup->m_OnDone = std::move(onDone);
    queue.waiting.push_back(lookup);
    queue.ready.notify_one();
    return lookup;
}

void CHostResolver::Finish(Lookup& lookup, uint32_t address, int32_t error) {
    lookup.m_Address = address;
    lookup.m_Error = error;
    lookup.m_Done.store(true, std::memory_order_release);
    if (lookup.m_OnDone) lookup.m_OnDone();
}

void CHostResolver::RunThread() {
    auto& queue = Queue();
    for (;;) {
        std::shared_ptr<Lookup> lookup;
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.ready.wait(lock, [&] { return !queue.waiting.empty(); });
            lookup = std::move(queue.waiting.front());
            queue.waiting.pop_front();
        }
        uint32_t address = 0;
        int32_t error = 0;
        if (!CStdSocket::ResolveHost(lookup->Name(), address, &error) && error == 0)
            error = win::WSAHOST_NOT_FOUND;
        Finish(*lookup, address, error);
    }
}
