#pragma once
// The mailbox folders that IMAP commands running in slices work on (the
// selected mailbox of a FETCH, SEARCH, STORE, EXPUNGE, CLOSE, NOOP or CHECK;
// the target of a SELECT, COPY or APPEND). Each such command finds its
// files, its index and the files it made or took out by the folder's path
// from slice to slice, so a RENAME or DELETE of the folder by another
// session between two slices would leave the command working on a name
// that no longer is its mailbox: copies counted into a mailbox made anew
// under the old name, an expunge unable to commit or to give its files
// their names back. A RENAME or DELETE of a folder another session holds,
// or of one above it, is refused instead ("NO [INUSE]"); the client tries
// again once the command has answered. A session's own holds don't count:
// it runs one command at a time, so none of its commands runs meanwhile.
// CREATE needs no check: a held folder exists, so its name can't be
// created again. Thread safe.
#include <functional>
#include <string>
#include <utility>

class ImapMailboxHolds {
public:
    // One command's hold of one folder, from Take until it goes.
    class Hold {
    public:
        Hold() = default;
        ~Hold() { Release(); }
        Hold(Hold&& other) noexcept : folder_(std::move(other.folder_)), owner_(other.owner_) {
            other.folder_.clear();
        }
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // Whether a folder is held.
        explicit operator bool() const { return !folder_.empty(); }

    private:
        friend class ImapMailboxHolds;
        Hold(std::string folder, const void* owner) : folder_(std::move(folder)), owner_(owner) {}
        void Release();
        std::string folder_;
        const void* owner_ = nullptr;
    };

    // Holds `folder` (a full path) for `owner` (its session) when it is a
    // folder now; an empty hold
    // when it is not (the mailbox is gone). A RENAME or DELETE of it or of
    // one above it under way is waited for (a step of another session).
    static Hold Take(const std::string& folder, const void* owner);

    enum class Change { kDone, kFailed, kInUse };
    // Runs `change`, `owner`'s RENAME or DELETE of `folder` that moves or
    // removes everything below it too, unless another owner holds the
    // folder or one below it (kInUse) or another change of them is under
    // way; no hold of them is taken while it runs. kFailed when `change`
    // answers false.
    static Change Changing(const std::string& folder, const void* owner, const std::function<bool()>& change);
};
