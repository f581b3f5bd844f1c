/*
 * Keeps, per folder, weak pointers to the lists sessions have read, each with the function that
 * knows its entry type. Add files a list and drops expired ones; MarkHeld lets each list still
 * alive mark its numbers through Mark.
 */
#include "mail/MailFileHolds.h"

#include "mail/MailFileNumbers.h"
#include "platform/FileSystem.h"

MailFileHolds& MailFileHolds::Shared() {
    static MailFileHolds shared;
    return shared;
}

std::string MailFileHolds::KeyOf(const std::string& folder) {
    return platform::AbsolutePath(platform::NativePath(folder));
}

void MailFileHolds::Add(const std::string& folder, std::weak_ptr<const void> list, Marker mark) {
    const std::string key = KeyOf(folder);
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Held>& lists = lists_[key];
    // The lists let go of since the last one came: one per snapshot of the
    // index or POP3 session, so few are looked at.
    std::erase_if(lists, [](const Held& held) { return held.list.expired(); });
    lists.push_back({std::move(list), mark});
}

void MailFileHolds::Mark(const std::string& fileName, const std::string& prefix, std::vector<bool>& taken) {
    const uint32_t number = MailFileNumbers::NumberOf(fileName, prefix);
    // A number past the end of `taken` is ignored: with 100 entries, 99 is marked and 100 is not.
    if (number < taken.size()) taken[number] = true;
}

void MailFileHolds::MarkHeld(const std::string& folder, const std::string& prefix, std::vector<bool>& taken) {
    const std::string key = KeyOf(folder);
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = lists_.find(key);
    if (found == lists_.end()) return;
    // The shared pointer keeps the list alive while it is marked, even if its last session lets go
    // meanwhile; an expired list is skipped.
    for (const Held& held : found->second)
        if (const std::shared_ptr<const void> list = held.list.lock()) held.mark(list.get(), prefix, taken);
}
