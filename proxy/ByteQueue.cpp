/*
 * Hands out at most one piece per call, so a short count does not mean the queue is empty.
 */
#include "proxy/ByteQueue.h"

#include <algorithm>
#include <cstring>

size_t ByteQueue::Take(char* into, size_t size) {
    if (pieces_.empty()) return 0;
    std::string& piece = pieces_.front();
    const size_t count = std::min(size, piece.size());
    std::memcpy(into, piece.data(), count);
    if (count == piece.size())
        pieces_.pop_front();
    else
        piece.erase(0, count);
    return count;
}
