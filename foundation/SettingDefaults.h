#pragma once
// The values the daemon uses for settings that are missing or hold nothing,
// where that is not what an empty value would read as: the pages show them
// in their fields, so a save keeps what is in effect, and the daemon's
// readers take them from here.
#include <string>

class CConfig;

// The default of a key ("4" for [ALLGEMEIN] MinPassLenght); empty for a key
// without one of its own.
std::string SettingDefault(const std::string& section, const std::string& key);

// The stored value, or the key's default when it is missing or holds only blanks.
std::string SettingOrDefault(CConfig& config, const std::string& section, const std::string& key);
