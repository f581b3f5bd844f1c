#pragma once
// Bytes waiting to be handed out in order, in the pieces they came in: a
// fetcher's answer for the browser, taken a buffer at a time.
#include <cstddef>
#include <deque>
#include <string>

class ByteQueue {
public:
    void Push(std::string piece) {
        if (!piece.empty()) pieces_.push_back(std::move(piece));
    }
    bool Empty() const { return pieces_.empty(); }
    // Copies up to `size` bytes of the first piece; the count.
    size_t Take(char* into, size_t size);

private:
    std::deque<std::string> pieces_;
};
