/*
 * Keeps pairs of begin and end hooks in one list and runs them under its lock. A hook must
 * therefore not call back into PassHooks, as the mutex is not recursive.
 */
#include "server/PassHooks.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Hooks {
    std::mutex lock;
    std::vector<std::pair<std::function<void()>, std::function<void()>>> list;
};

Hooks& Registered() {
    static Hooks hooks;
    return hooks;
}

} // namespace

void PassHooks::Register(std::function<void()> begin, std::function<void()> end) {
    std::lock_guard<std::mutex> hold(Registered().lock);
    Registered().list.emplace_back(std::move(begin), std::move(end));
}

void PassHooks::BeginPass() {
    std::lock_guard<std::mutex> hold(Registered().lock);
    for (auto& hook : Registered().list)
        if (hook.first) hook.first();
}

void PassHooks::EndPass() {
    std::lock_guard<std::mutex> hold(Registered().lock);
    // Begun as A then B, ended as B then A, so a later hook can rely on earlier ones throughout.
    for (auto hook = Registered().list.rbegin(); hook != Registered().list.rend(); ++hook)
        if (hook->second) hook->second();
}
