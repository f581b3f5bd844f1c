#pragma once
// A value built from the settings and shared by the threads that read it,
// built again once the settings have changed: what would otherwise be
// looked up in the settings on every use is looked up once per change.
// A change is seen where a read of the store would see it.
#include "foundation/ConfigStore.h"
#include "foundation/StepActivity.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

template <class Value>
class ConfigFollower {
public:
    using Build = std::function<Value(ConfigStore&)>;

    explicit ConfigFollower(Build build) : build_(std::move(build)), serial_(NextSerial()) {}
    ConfigFollower(const ConfigFollower&) = delete;
    ConfigFollower& operator=(const ConfigFollower&) = delete;

    // The value as the store's settings now give it. It is built without
    // the follower's lock held: a thread that holds the store (an edit) may
    // ask for it meanwhile. Its number is taken before it is built, so a
    // value is never older than the number it is kept under.
    // A thread that asks again at the same number within runs of worker
    // steps is given the value it was given last without the lock: a web
    // request asks once or more. Outside runs (start, stop, the log's own
    // thread) the per-thread value is not used: the main thread's is gone
    // before the static objects whose ends still write log lines.
    std::shared_ptr<const Value> Current(ConfigStore& store) {
        const uint64_t generation = store.Generation();
        if (StepActivity::CurrentRun() == 0) return Shared(store, generation);
        thread_local Given given;
        if (generation != 0 && given.follower == serial_ && given.generation == generation) return given.value;
        given.value = Shared(store, generation);
        given.follower = serial_;
        given.generation = generation;
        return given.value;
    }

private:
    // The last value this thread was given by a follower of this type,
    // named by the follower's serial: an address may be a later follower's.
    struct Given {
        uint64_t follower = 0;
        uint64_t generation = 0;
        std::shared_ptr<const Value> value;
    };

    static uint64_t NextSerial() {
        static std::atomic<uint64_t> serials{0};
        return ++serials;
    }

    std::shared_ptr<const Value> Shared(ConfigStore& store, uint64_t generation) {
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

    const Build build_;
    const uint64_t serial_;
    std::mutex lock_;
    std::shared_ptr<const Value> value_;
    uint64_t generation_ = 0;
};
