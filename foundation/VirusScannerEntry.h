#pragma once
// One scanner profile of [VIRUSSCANNER] (the key is the profile's name), its
// items named: the exit code of a clean scan, then the command line, whose
// words may stand in items of their own.
#include "foundation/StoredEntry.h"

#include <string>

struct VirusScannerEntry {
    static constexpr const char* kSection = "VIRUSSCANNER";

    std::string cleanCode;
    std::string commandLine;  // the first word, or all of it
    StoredEntry stored;

    static VirusScannerEntry Parse(const std::string& value);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
    // The command line with the words of the later items, one blank between each.
    std::string FullCommandLine() const;
};
