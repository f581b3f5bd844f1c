#pragma once
// One section of a settings file as it stood when it was read: its values
// found by key without regard to case, the first line of a key answering,
// as the store answers them.
#include "foundation/ConfigStore.h"
#include "foundation/StringHelpers.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class ConfigSection {
public:
    using Entry = std::pair<std::string, std::string>;

    ConfigSection() = default;
    ConfigSection(ConfigStore& store, const char* section);

    // The value of the key's first line; null when the section has none.
    const std::string* Find(std::string_view key) const;
    // Every key line, as key and value, in the file's order.
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    // The first entry of each key.
    std::unordered_map<std::string, size_t, NoCaseHash, NoCaseEqual> firstOfKey_;
};
