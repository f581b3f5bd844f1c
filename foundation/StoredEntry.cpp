/*
 * Cuts a stored comma list into items and joins them again, noting the item count and closing
 * comma that the items alone would not show.
 */
#include "foundation/StoredEntry.h"

#include "foundation/ConfigStore.h"

#include <algorithm>

std::vector<std::string> StoredEntry::Split(const std::string& value) {
    std::vector<std::string> items;
    std::string list = value;
    ConfigStore::SplitConfigList(list, items);
    itemCount = items.size();
    closingComma = !value.empty() && value.back() == ',';
    return items;
}

std::string StoredEntry::Join(const std::vector<std::string>& items) const {
    std::string line;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) line += ',';
        std::string item = items[i];
        // A comma left inside an item would cut it in two at the next Split.
        std::replace(item.begin(), item.end(), ',', '\xB6');
        line += item;
    }
    if (closingComma) line += ',';
    return line;
}
