#pragma once
// The "Out_*.mai" files of a queue folder, listed a slice of entries at a
// time (SliceBudget), so a queue of thousands is read over many steps with the worker
// given back between them, and handed out oldest number first. A sender
// lists its queue once and again only when every name was tried, not once
// per message.
#include <dirent.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// What a sender's look at its queue gave: a file claimed, a slice of the
// listing read (look again), or nothing left.
enum class QueueClaim { kClaimed, kListing, kEmpty };

class QueueListing {
public:
    static constexpr size_t kSliceEntries = 1024;

    // The next name to try in `folder`: kClaimed with `name`; the folder is
    // listed when the names are used up (kListing while it is read); a
    // listing begun since the last Claimed that gives no more: kEmpty.
    QueueClaim NextName(const std::string& folder, std::string& name);
    // The name handed out last was claimed.
    void Claimed() { listedSinceClaim_ = false; }

    // Begins listing `folder` anew.
    void Begin(const std::string& folder);
    // Reads the next slice of the folder's entries; true once the folder
    // was read whole (or could not be read).
    bool Advance();
    // A listing was begun and is not read whole yet.
    bool Reading() const { return static_cast<bool>(folder_); }
    bool Empty() const { return names_.empty(); }
    // The lowest name listed and not taken yet (the listing is read whole).
    std::string TakeOldest();

private:
    struct Closer {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    std::unique_ptr<DIR, Closer> folder_;
    // A heap, the lowest name on top.
    std::vector<std::string> names_;
    bool listedSinceClaim_ = false;
};
