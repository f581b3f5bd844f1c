/*
 * Reads the configuration through a new CConfig for each look-up and keeps nothing between calls.
 * Whole sections go through StoredValues, which lists the keys and then fetches each value; single
 * entries go through StoredValue. The text is then cut into items or handed to the entry type's
 * Parse.
 */
#include "mail/MailConfigEntries.h"

#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"

#include <cstdlib>
#include <utility>

namespace {

// The keys of a section in file order, each with its stored value.
std::vector<std::pair<std::string, std::string>> StoredValues(const char* section) {
    CConfig config;
    std::string keys;
    std::vector<std::pair<std::string, std::string>> values;
    // With a null key GetValue gives the names of the section's keys, separated by commas; if that
    // fails, the result is an empty list.
    if (!config.GetValue(section, nullptr, keys)) return values;
    std::vector<std::string> names;
    StrSplit(keys, names, ",");
    for (std::string& name : names) {
        std::string value;
        // A key whose value can't be read, say one removed since the names were listed, is left
        // out rather than returned with an empty value.
        if (name.empty() || !config.GetValue(section, name.c_str(), value)) continue;
        values.emplace_back(std::move(name), std::move(value));
    }
    return values;
}

// The stored value of a key; empty when the key is missing.
std::string StoredValue(const char* section, const std::string& key) {
    std::string value;
    if (!key.empty()) CConfig().GetValue(section, key.c_str(), value);
    return value;
}

// An entry of the section its type names; of no items when the key is missing.
template <class Entry>
Entry ReadEntry(const std::string& key) {
    // The type picks both section and parser, so the two can't be mismatched.
    return Entry::Parse(StoredValue(Entry::kSection, key));
}

} // namespace

std::vector<MailConfigEntry> MailConfigEntries(const char* section) {
    std::vector<MailConfigEntry> entries;
    // The pairs belong to this loop's own temporary list, so the key can be moved out of them.
    for (auto& [key, value] : StoredValues(section)) {
        MailConfigEntry entry{std::move(key), {}};
        CConfig::SplitConfigList(value, entry.items);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> MailConfigItems(const char* section, const std::string& key) {
    std::string value = StoredValue(section, key);
    std::vector<std::string> items;
    CConfig::SplitConfigList(value, items);
    return items;
}

std::vector<std::pair<std::string, MailUserEntry>> MailUsers() {
    std::vector<std::pair<std::string, MailUserEntry>> users;
    for (auto& [key, value] : StoredValues(MailUserEntry::kSection))
        users.emplace_back(std::move(key), MailUserEntry::Parse(value));
    return users;
}

MailUserEntry MailUser(const std::string& key) { return ReadEntry<MailUserEntry>(key); }

SmtpServerEntry SmtpServer(const std::string& key) { return ReadEntry<SmtpServerEntry>(key); }

Pop3AccountEntry Pop3Account(const std::string& key) { return ReadEntry<Pop3AccountEntry>(key); }

RedirectEntry Redirect(const std::string& key) { return ReadEntry<RedirectEntry>(key); }

VirusScannerEntry VirusScanner(const std::string& key) { return ReadEntry<VirusScannerEntry>(key); }

// atol stops at the first character that is no digit: "25 MB" gives 25, "abc" gives 0.
int32_t MailConfigNumber(const std::string& item) { return static_cast<int32_t>(std::atol(item.c_str())); }
