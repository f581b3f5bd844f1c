#pragma once
// The index's compaction behind a removal of rows, which gives their space
// back to the file system. It follows the removal's commit and changes
// nothing the client is told: the rows are gone for good whether it
// succeeds or not. One that fails (another program holds the index longer
// than the busy time-out: a backup reading it, say) is logged and tried
// again later, by the scheduler's tidying once a minute, until it succeeds
// or the index is gone.
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

class MailIndexCompaction {
public:
    // The most folders owed a compaction that are kept for later: each is
    // a mailbox whose removal just succeeded, so more means the indexes are
    // held for long everywhere, and the rest are compacted at their next
    // removal.
    static constexpr size_t kMostOwed = 4096;

    static MailIndexCompaction& Shared();

    // Compacts the index of the mailbox folder `folder` now; a failure is
    // logged under `service` and the folder owed a compaction.
    void Compact(const std::string& folder, const char* service);
    // Tries every owed compaction once more; a failure keeps it owed.
    void Retry();
    // Whether `folder` is owed a compaction.
    bool Owes(const std::string& folder) const;

private:
    // True once the index is compact or gone.
    static bool TryCompact(const std::string& folder, const char* service);

    mutable std::mutex mutex_;
    std::set<std::string> owed_;
};
