/*
 * Spares a look-up the reading of an overview by comparing a file stamp and searching sorted
 * hashes. Remember stores what one full reading found; Lacks answers from it and drops the entry
 * once the stamp differs. One mutex guards the map and kept_, the running total held to kMaxKept.
 */
#include "news/NewsMessageIdCache.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

NewsMessageIdCache& NewsMessageIdCache::Get() {
    static NewsMessageIdCache cache;
    return cache;
}

uint64_t NewsMessageIdCache::Hash(std::string_view messageId) { return std::hash<std::string_view>{}(messageId); }

bool NewsMessageIdCache::Lacks(const std::string& path, uint64_t hash) {
    // The look at the file is made outside the lock: sessions of other
    // groups never wait for one another's disk.
    const std::optional<platform::FileStamp> now = platform::StampOf(path);
    std::lock_guard lock(mutex_);
    const auto kept = overviews_.find(path);
    // False only means that the file must be read; it does not say that the id is there.
    if (kept == overviews_.end()) return false;
    if (!now || !(*now == kept->second.stamp)) {
        kept_ -= kept->second.sortedHashes.size() + 1;
        overviews_.erase(kept);
        return false;
    }
    // Two ids may share a hash: that costs a needless read but never hides an article.
    return !std::binary_search(kept->second.sortedHashes.begin(), kept->second.sortedHashes.end(), hash);
}

void NewsMessageIdCache::Remember(const std::string& path, const platform::FileStamp& stamp,
                                  std::vector<uint64_t> hashes) {
    if (platform::StampMayMissAWrite(stamp)) return;
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    hashes.shrink_to_fit();
    std::lock_guard lock(mutex_);
    auto kept = overviews_.find(path);
    const size_t before = kept == overviews_.end() ? 0 : kept->second.sortedHashes.size() + 1;
    const size_t after = hashes.size() + 1;
    // kept_ already includes `before`, so the subtraction can't wrap. When the new set doesn't
    // fit, an older entry stays, still guarded by its own stamp.
    if (kept_ - before + after > kMaxKept) return;
    kept_ = kept_ - before + after;
    overviews_[path] = Overview{stamp, std::move(hashes)};
}
