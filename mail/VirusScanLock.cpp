/*
 * Hands out one shared mutex from a process-wide slot, whose guard protects only the swapping and
 * copying of the pointer.
 */
#include "mail/VirusScanLock.h"

namespace {

struct Slot {
    std::mutex guard;
    std::shared_ptr<std::mutex> lock;
};

Slot& TheSlot() {
    static Slot slot;
    return slot;
}

} // namespace

VirusScanLock::VirusScanLock() {
    {
        std::lock_guard<std::mutex> hold(TheSlot().guard);
        // Outside a daemon pass (tests, tools) the lock is made on first use.
        if (!TheSlot().lock) TheSlot().lock = std::make_shared<std::mutex>();
        lock_ = TheSlot().lock;
    }
    // Waits outside the guard, so that Create and Delete aren't held up by a running scan.
    lock_->lock();
}

VirusScanLock::~VirusScanLock() { lock_->unlock(); }

void VirusScanLock::Create() {
    std::lock_guard<std::mutex> hold(TheSlot().guard);
    TheSlot().lock = std::make_shared<std::mutex>();
}

void VirusScanLock::Delete() {
    std::lock_guard<std::mutex> hold(TheSlot().guard);
    TheSlot().lock.reset();
}
