#pragma once
// The message lists that sessions hold of each mailbox folder. A list names
// its messages' files; while it lives, a message of it may still be asked
// for (an IMAP UID, a POP3 number), though another session deleted it and
// its file. A new message must then not take the deleted file's name, or
// the old UID would show it and a POP3 QUIT delete it. The numbering
// (MailFileNumbers) learns the free numbers of a folder only from a listing
// of it: the lister marks the numbers the live lists name as taken too. A
// list is held from when it is read from the index until its last holder
// lets go of it. Thread safe; its lock is taken last (under the mail
// store's lock).
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class MailFileHolds {
public:
    // Holds `list`, read from the index of `folder`, while it lives; an
    // Entry names its file in `FileName`.
    template <typename Entry>
    void Hold(const std::string& folder, const std::shared_ptr<const std::vector<Entry>>& list) {
        Add(folder, list, [](const void* held, const std::string& prefix, std::vector<bool>& taken) {
            for (const Entry& entry : *static_cast<const std::vector<Entry>*>(held))
                Mark(entry.FileName, prefix, taken);
        });
    }
    // Sets `taken[n]` for each number n of a "<prefix>" file named by a live
    // list of `folder`; `taken` has an entry for every number.
    void MarkHeld(const std::string& folder, const std::string& prefix, std::vector<bool>& taken);

    // The one registry of the process, fed by the IMAP snapshots and the
    // POP3 sessions.
    static MailFileHolds& Shared();

private:
    using Marker = void (*)(const void* list, const std::string& prefix, std::vector<bool>& taken);
    struct Held {
        std::weak_ptr<const void> list;
        Marker mark;
    };

    void Add(const std::string& folder, std::weak_ptr<const void> list, Marker mark);
    static void Mark(const std::string& fileName, const std::string& prefix, std::vector<bool>& taken);
    static std::string KeyOf(const std::string& folder);

    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Held>> lists_;
};
