#pragma once
// What the message-id look-up learnt of each overview it read whole: the
// hashes of the message-ids on its lines, kept under the file's stamp. A
// look-up for an id in no group then passes every overview that is still
// the one read (its stamp unchanged) and has no line with that hash, with
// one stat(2) in place of reading it. A hash that is present, a changed or
// missing file, or an overview never read whole is read as before, so the
// answer is the one a full reading gives; a file another program wrote
// shows in its stamp. Shared by every session: it holds what the files say,
// never what a client may read, which each look-up still asks.
#include "platform/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class NewsMessageIdCache {
public:
    // Ids kept over all overviews (8 bytes each), each overview counted as
    // one more: past it, further overviews are read each time.
    static constexpr size_t kMaxKept = 4'000'000;

    static NewsMessageIdCache& Get();

    static uint64_t Hash(std::string_view messageId);
    // True when the overview at `path` is the one read before and has no
    // line whose message-id has `hash`.
    bool Lacks(const std::string& path, uint64_t hash);
    // Keeps the hashes of every message-id of the overview at `path`, read
    // whole from its opening, whose stamp was `stamp` when opened. A stamp so
    // recent that a write of the same tick would not move it is not kept.
    void Remember(const std::string& path, const platform::FileStamp& stamp, std::vector<uint64_t> hashes);

private:
    struct Overview {
        platform::FileStamp stamp;
        std::vector<uint64_t> sortedHashes;
    };

    std::mutex mutex_;
    std::unordered_map<std::string, Overview> overviews_;
    size_t kept_ = 0;
};
