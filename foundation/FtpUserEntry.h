#pragma once
// One FTP login of [FTPUSER] (the key is the user name), its items named.
// The rights are on only when exactly "1"; the items past the home folder are
// the virtual folders, each a name, '=' and a real folder, entered in the file
// by hand and kept when the administration pages save the first five.
#include "foundation/StoredEntry.h"

#include <string>
#include <vector>

struct FtpUserEntry {
    static constexpr const char* kSection = "FTPUSER";
    // "ANY" in the password: any password, and any user name without an entry of its own.
    static constexpr const char* kAnyPassword = "ANY";
    // Entries shorter than this log nobody in.
    static constexpr size_t kLoginItems = 5;

    std::string password;
    std::string mayStore;
    std::string mayMakeFolders;
    std::string mayDelete;
    std::string homeFolder;
    StoredEntry stored;

    static FtpUserEntry Parse(const std::string& value);
    static FtpUserEntry OfItems(std::vector<std::string> items);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
    bool TakesAnyPassword() const { return password == kAnyPassword; }
    const std::vector<std::string>& VirtualFolders() const { return stored.extra; }
};
