#pragma once
// One virtual host of [HTTPHOST] (the key is the host name), its items named:
// the host's root folder, or, when the entry has exactly two items and the
// second is exactly "1", the address its requests are forwarded to.
#include "foundation/StoredEntry.h"

#include <string>

struct WebHostEntry {
    static constexpr const char* kSection = "HTTPHOST";

    std::string root;
    std::string forward;
    StoredEntry stored;

    static WebHostEntry Parse(const std::string& value);
    std::string Write() const;
    bool Forwards() const { return stored.itemCount == 2 && forward == "1"; }
};
