#pragma once
// One folder alias of a web root: a key beginning with "Dir" in [HTTPSERVER]
// or in the section named after a virtual host, its items named. Only an
// entry of exactly two items is an alias.
#include "foundation/StoredEntry.h"

#include <string>

struct WebAliasEntry {
    static constexpr const char* kKeyPrefix = "Dir";

    std::string alias;   // one path segment
    std::string folder;
    StoredEntry stored;

    static WebAliasEntry Parse(const std::string& value);
    std::string Write() const;
    bool IsAlias() const { return stored.itemCount == 2; }
};
