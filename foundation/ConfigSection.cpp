/*
 * Takes a section's entries from the store once and answers lookups from an index into them.
 */
#include "foundation/ConfigSection.h"

ConfigSection::ConfigSection(ConfigStore& store, const char* section) : entries_(store.GetEntries(section)) {
    // emplace leaves a key already present alone, so the earliest line wins.
    for (size_t at = 0; at < entries_.size(); ++at) firstOfKey_.emplace(entries_[at].first, at);
}

const std::string* ConfigSection::Find(std::string_view key) const {
    const auto found = firstOfKey_.find(key);
    return found == firstOfKey_.end() ? nullptr : &entries_[found->second].second;
}
