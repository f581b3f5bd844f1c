/*
 * Runs each piece of work on a thread of its own, and each thread sets a shared flag as its last
 * step, so that a later Run can join it without waiting for work still going on.
 */
#include "server/ServiceThreads.h"

ServiceThreads::~ServiceThreads() {
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        entries.swap(m_Entries);
    }
    for (Entry& entry : entries) entry.thread.join();
}

bool ServiceThreads::Run(std::function<void()> work) {
    std::lock_guard<std::mutex> hold(m_Lock);
    ReapEnded();
    if (m_Entries.size() >= kMaxRunning) return false;
    // Shared with the thread, as the entry that holds the flag moves when the vector grows or
    // erases.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
        try {
            work();
        } catch (...) {
            // The work reports its own result; a throw only ends it.
        }
        done->store(true, std::memory_order_release);
    });
    m_Entries.push_back({std::move(thread), std::move(done)});
    return true;
}

void ServiceThreads::ReapEnded() {
    for (auto entry = m_Entries.begin(); entry != m_Entries.end();) {
        if (entry->done->load(std::memory_order_acquire)) {
            entry->thread.join();
            entry = m_Entries.erase(entry);
        } else {
            ++entry;
        }
    }
}
