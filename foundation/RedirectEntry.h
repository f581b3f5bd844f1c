#pragma once
// The forwarding of one mailbox's mail, from [UMLEITUNG] (the key is the
// mailbox's address), its items named. The flags stay the stored text: the
// delivery reads them as numbers, the administration pages compare the text.
#include "foundation/StoredEntry.h"

#include <string>
#include <vector>

struct RedirectEntry {
    static constexpr const char* kSection = "UMLEITUNG";

    std::string target;  // a local mailbox or a remote address
    std::string copy;    // 0 (also empty): "move", the mailbox keeps no copy once forwarded
    std::string active;  // with three items or more, only 1 forwards; shorter entries always do
    StoredEntry stored;

    static RedirectEntry Parse(const std::string& value);
    static RedirectEntry OfItems(std::vector<std::string> items);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
};
