#pragma once
// A value built from the settings and shared by the threads that read it,
// built again once the settings have changed: what would otherwise be
// looked up in the settings on every use is looked up once per change.
// A change is seen where a read of the store would see it.
#include "foundation/ConfigStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

template <class Value>
class ConfigFollower {
public:
    using Build = std::function<Value(ConfigStore&)>;

    explicit ConfigFollower(Build build) : build_(std::move(build)) {}
    ConfigFollower(const ConfigFollower&) = delete;
    ConfigFollower& operator=(const ConfigFollower&) = delete;

    // The value as the store's settings now give it. It is built without
    // the follower's lock held: a thread that holds the store (an edit) may
    // ask for it meanwhile. Its number is taken before it is built, so a
    // value is never older than the number it is kept under.
    std::shared_ptr<const Value> Current(ConfigStore& store) {
        const uint64_t generation = store.Generation();
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (value_ && generation != 0 && generation == generation_) return value_;
        }
        auto built = std::make_shared<const Value>(build_(store));
        std::lock_guard<std::mutex> hold(lock_);
        if (!value_ || generation >= generation_) {
            value_ = built;
            generation_ = generation;
        }
        return built;
    }

private:
    const Build build_;
    std::mutex lock_;
    std::shared_ptr<const Value> value_;
    uint64_t generation_ = 0;
};
