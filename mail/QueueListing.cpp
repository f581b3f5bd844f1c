/*
 * Hands out the queue file names of one folder, lowest first, reading the directory in slices.
 * NextName drives the rest: it begins a listing, advances it once per call until it is read whole,
 * then pops names off the heap.
 */
#include "mail/QueueListing.h"

#include "server/SliceBudget.h"

#include <algorithm>
#include <functional>

void QueueListing::Begin(const std::string& folder) {
    names_.clear();
    folder_.reset(::opendir(folder.c_str()));
}

bool QueueListing::Advance() {
    if (!folder_) return true;
    SliceBudget budget(kSliceEntries);
    do {
        const dirent* entry = ::readdir(folder_.get());
        if (!entry) {
            folder_.reset();
            std::make_heap(names_.begin(), names_.end(), std::greater<>());
            return true;
        }
        const std::string name = entry->d_name;
        // "Out_" and ".mai" take 8 characters, so at least one must stand between them: "Out_.mai"
        // is passed over.
        if (name.rfind("Out_", 0) == 0 && name.size() > 8 && name.compare(name.size() - 4, 4, ".mai") == 0)
            names_.push_back(name);
    } while (budget.Spend());
    return false;
}

std::string QueueListing::TakeOldest() {
    std::pop_heap(names_.begin(), names_.end(), std::greater<>());
    std::string name = std::move(names_.back());
    names_.pop_back();
    return name;
}

QueueClaim QueueListing::NextName(const std::string& folder, std::string& name) {
    for (;;) {
        if (Reading()) {
            if (!Advance()) return QueueClaim::kListing;
        } else if (Empty()) {
            // Without this flag, a folder that yields no names would be listed again endlessly;
            // clearing it lets the next call start afresh.
            if (listedSinceClaim_) {
                listedSinceClaim_ = false;
                return QueueClaim::kEmpty;
            }
            Begin(folder);
            listedSinceClaim_ = true;
            continue;
        }
        if (Empty()) continue;
        name = TakeOldest();
        return QueueClaim::kClaimed;
    }
}
