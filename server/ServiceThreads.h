#pragma once
// Threads a service starts for work that may block (dialling, name
// look-ups) while its connection's steps go on. The service owns them: they
// may call it until they end, and its destruction waits for them.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ServiceThreads {
public:
    // Threads running at once at most; Run refuses more.
    static constexpr size_t kMaxRunning = 64;

    ServiceThreads() = default;
    ~ServiceThreads();
    ServiceThreads(const ServiceThreads&) = delete;
    ServiceThreads& operator=(const ServiceThreads&) = delete;

    // Starts the work on a thread of its own; false when too many run.
    bool Run(std::function<void()> work);

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads that have ended; the lock is held.
    void ReapEnded();

    std::mutex m_Lock;
    std::vector<Entry> m_Entries;
};
