/*
 * Keeps a list of hooks and runs them under its lock. A hook must not register another, as the
 * mutex is not recursive, and a slow one holds up Register.
 */
#include "server/PeriodicHooks.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Hooks {
    std::mutex lock;
    std::vector<std::function<void()>> list;
};

Hooks& Registered() {
    static Hooks hooks;
    return hooks;
}

} // namespace

void PeriodicHooks::Register(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(Registered().lock);
    Registered().list.push_back(std::move(hook));
}

void PeriodicHooks::Run() {
    std::lock_guard<std::mutex> hold(Registered().lock);
    for (const auto& hook : Registered().list)
        if (hook) hook();
}
