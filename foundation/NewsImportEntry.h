#pragma once
// One news group fetched from upstream, from [IMPORTNEWSGROUP] (the key is the
// group's name), its items named.
#include "foundation/StoredEntry.h"

#include <string>

struct NewsImportEntry {
    static constexpr const char* kSection = "IMPORTNEWSGROUP";

    std::string server;       // host[":"port]
    std::string user;
    std::string password;
    std::string tls;          // exactly "1": TLS
    std::string maxArticles;  // the most articles one fetch takes
    StoredEntry stored;

    static NewsImportEntry Parse(const std::string& value);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
};
