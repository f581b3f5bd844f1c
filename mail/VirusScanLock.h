#pragma once
// Lets one virus-scanner program run at a time in the whole daemon: an
// object waits for the lock and holds it for its life. The lock is made at
// the start of each daemon pass and let go at its end; a holder keeps the
// lock it took, so a pass's end never pulls it from under a running scan.
#include <memory>
#include <mutex>

class VirusScanLock {
public:
    VirusScanLock();
    ~VirusScanLock();
    VirusScanLock(const VirusScanLock&) = delete;
    VirusScanLock& operator=(const VirusScanLock&) = delete;

    static void Create();
    static void Delete();

private:
    std::shared_ptr<std::mutex> lock_;
};
