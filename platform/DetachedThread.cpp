/*
 * Starts a thread that is detached from birth and hands it a heap copy of the body, which passes
 * from the starter to the thread once creation has succeeded.
 */
#include "platform/DetachedThread.h"

#include <pthread.h>

#include <memory>
#include <new>

namespace platform {

namespace {

using Body = std::function<void()>;

// An exception out of the body ends the process, as with std::thread.
void* RunBody(void* argument) noexcept {
    // Takes the body over from the raw pointer, so it is destroyed on this thread when the call
    // ends.
    const std::unique_ptr<Body> body(static_cast<Body*>(argument));
    (*body)();
    return nullptr;
}

class DetachedAttributes {
public:
    DetachedAttributes() {
        ready_ = pthread_attr_init(&attributes_) == 0;
        if (ready_ && pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED) != 0) {
            pthread_attr_destroy(&attributes_);
            ready_ = false;
        }
    }
    ~DetachedAttributes() {
        if (ready_) pthread_attr_destroy(&attributes_);
    }
    DetachedAttributes(const DetachedAttributes&) = delete;
    DetachedAttributes& operator=(const DetachedAttributes&) = delete;

    // Null stands for attributes that could not be prepared; the starter then creates no thread.
    const pthread_attr_t* Get() const { return ready_ ? &attributes_ : nullptr; }

private:
    pthread_attr_t attributes_;
    bool ready_ = false;
};

} // namespace

bool StartDetachedThread(std::function<void()> body) noexcept {
    std::unique_ptr<Body> owned(new (std::nothrow) Body(std::move(body)));
    const DetachedAttributes attributes;
    if (!owned || !attributes.Get()) return false;
    pthread_t thread;
    // On failure `owned` still deletes the body. On success the new thread may already have
    // deleted it, so from here the pointer may only be released, not used.
    if (pthread_create(&thread, attributes.Get(), RunBody, owned.get()) != 0) return false;
    // The thread owns the body now.
    owned.release();
    return true;
}

} // namespace platform
