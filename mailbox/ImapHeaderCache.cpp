/*
 * Keeps header values in nested maps and hands them out as shared pointers, so values a search
 * holds outlive their replacement here. Each cache counts its bytes under its own mutex, while an
 * atomic total covers the whole process. Both counts must change by the same amounts, because the
 * destructor gives back what its cache counted.
 */
#include "mailbox/ImapHeaderCache.h"

#include "foundation/StringHelpers.h"

#include <atomic>

namespace {

std::atomic<size_t> g_totalBytes{0};

// What one kept field takes, its map node included.
size_t BytesOf(const std::string& fileName, const ImapHeaderCache::Values& values) {
    // Uses sizes rather than capacities, so an entry gives the same figure when kept and when
    // replaced.
    size_t bytes = 96 + fileName.size();
    for (const std::string& value : values) bytes += sizeof value + value.size();
    return bytes;
}

} // namespace

ImapHeaderCache::~ImapHeaderCache() { g_totalBytes -= bytes_; }

size_t ImapHeaderCache::TotalBytes() { return g_totalBytes; }

size_t ImapHeaderCache::Bytes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
}

std::shared_ptr<const ImapHeaderCache::Values> ImapHeaderCache::Find(const ImapMessageEntry& message,
                                                                     std::string_view name) const {
    const std::string key = StrToLower(std::string(name));
    std::lock_guard<std::mutex> hold(mutex_);
    const auto field = fields_.find(key);
    if (field == fields_.end()) return nullptr;
    const auto kept = field->second.find(message.ImapUid);
    // A stale entry counts as not kept and stays until Keep replaces it under the same UID.
    if (kept == field->second.end() || kept->second.fileName != message.FileName ||
        kept->second.size != message.Size)
        return nullptr;
    return kept->second.values;
}

void ImapHeaderCache::Keep(const ImapMessageEntry& message, std::string_view name,
                           std::shared_ptr<const Values> values) {
    // `values` must not be null, as it is read at once.
    size_t length = 0;
    for (const std::string& value : *values) length += value.size();
    if (length > kMaxFieldBytes) return;
    const size_t bytes = BytesOf(message.FileName, *values);
    std::string key = StrToLower(std::string(name));
    std::lock_guard<std::mutex> hold(mutex_);
    // Claimed before it is kept, so that caches kept at once stay within the limit.
    if (g_totalBytes.fetch_add(bytes) + bytes > kByteLimit) {
        // The claim is given back, and an older entry for this message stays as it was.
        g_totalBytes -= bytes;
        return;
    }
    Kept& kept = fields_[std::move(key)][message.ImapUid];
    // Null values mean that the lookup has just made the entry. Otherwise the old entry's bytes
    // are given back, after the new ones were already claimed.
    if (kept.values) {
        const size_t old = BytesOf(kept.fileName, *kept.values);
        bytes_ -= old;
        g_totalBytes -= old;
    }
    kept = Kept{message.FileName, message.Size, std::move(values)};
    bytes_ += bytes;
}
