#pragma once
// A thread's few latest copies of what a shared cache answered it, each
// replaced in turn by a newer one. Kept in a thread_local, they let a
// look-up that asks again skip the cache's lock.
#include <array>
#include <cstddef>

namespace platform {

template <class Copy, size_t Count>
class RecentCopies {
public:
    // The copy `same` says stands for the same question, else the one next
    // in turn to be replaced.
    template <class Same>
    Copy& PlaceFor(Same same) {
        for (Copy& copy : copies_)
            if (same(copy)) return copy;
        Copy& oldest = copies_[next_];
        next_ = (next_ + 1) % Count;
        return oldest;
    }
    const std::array<Copy, Count>& Copies() const { return copies_; }

private:
    std::array<Copy, Count> copies_{};
    size_t next_ = 0;
};

} // namespace platform
