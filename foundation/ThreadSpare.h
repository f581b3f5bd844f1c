#pragma once
// One object of a kind that each thread keeps for reuse: made often and
// thrown away again, it is taken back instead of allocated anew. Bounded per
// thread (one object at most), so nothing grows with the connections served.
#include <memory>

template <class Object>
class ThreadSpare {
public:
    // The thread's spare, or null when it has none.
    static std::unique_ptr<Object> Take() { return std::move(Slot()); }
    // Keeps the object as the thread's spare unless it has one; the caller
    // has made it fit for reuse.
    static void Keep(std::unique_ptr<Object> object) {
        if (!Slot()) Slot() = std::move(object);
    }

private:
    static std::unique_ptr<Object>& Slot() {
        thread_local std::unique_ptr<Object> spare;
        return spare;
    }
};
