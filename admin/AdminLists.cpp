/*
 * Reads lists and entries through g_AdminConfig and follows the links between them. SectionKeys
 * and EntryValue fetch the raw text, the entry types parse it, and the account lookups go through
 * it key by key. Nothing is cached here, so two calls in a row can see different settings if the
 * configuration changed in between. What is missing comes back as an empty string or list, not as
 * an error, so callers test for emptiness.
 */
#include "admin/AdminLists.h"

#include "admin/AdminHome.h"
#include "foundation/MailUserEntry.h"
#include "foundation/Pop3AccountEntry.h"
#include "foundation/SmtpServerEntry.h"

#include <algorithm>

void SplitList(std::string text, char delimiter, std::vector<std::string>& list) {
    size_t pos = 0;
    while (pos < text.size()) {
        char end = delimiter;
        bool quoted = false;
        if (text[pos] == '"') {
            ++pos;
            end = '"';
            quoted = true;
        }
        size_t stop = text.find(end, pos);
        if (stop == std::string::npos) stop = text.size();
        std::string piece = text.substr(pos, stop - pos);
        // Split at ',', the text "x,y",,z gives the items x,y and z: the bare empty piece is
        // dropped, while a quoted empty one would stay as an item.
        if (quoted || !piece.empty()) list.push_back(std::move(piece));
        pos = stop + 1;
        // A closing quote is followed by the delimiter of its item.
        if (quoted && pos < text.size() && text[pos] == delimiter) ++pos;
    }
    // Runs after the splitting, so a comma stored as 0xB6 does not separate items. It covers the
    // whole list, including items the caller had in it before.
    for (std::string& item : list) std::replace(item.begin(), item.end(), '\xB6', ',');
}

std::vector<std::string> EntryItems(const std::string& section, const std::string& key) {
    std::vector<std::string> items;
    std::string value = EntryValue(section, key);
    CConfig::SplitConfigList(value, items);
    return items;
}

std::string EntryValue(const std::string& section, const std::string& key) {
    std::string value;
    if (!section.empty() && !key.empty()) g_AdminConfig.GetValue(section, key, value);
    return value;
}

std::vector<std::string> ServiceSwitchAddresses() {
    std::vector<std::string> addresses = EntryItems("SERVERADAPTER", "ServerIp");
    if (auto loop = std::find(addresses.begin(), addresses.end(), "127.0.0.1"); loop != addresses.end())
        addresses.erase(loop);
    if (auto any = std::find(addresses.begin(), addresses.end(), "0.0.0.0"); any != addresses.end()) {
        addresses.erase(any);
        addresses.emplace_back("0.0.0.0");
    }
    return addresses;
}

std::vector<std::string> SectionKeys(const std::string& section) {
    std::vector<std::string> keys;
    std::string list;
    // A null key asks for the names of the section's keys instead of one value.
    if (!section.empty() && g_AdminConfig.GetValue(section.c_str(), nullptr, list)) CConfig::SplitConfigList(list, keys);
    return keys;
}

// The result points into the entry passed in, so that entry must outlive it.
const std::string* LoginNameOf(const MailUserEntry& user) { return user.Has(3) ? &user.login : nullptr; }

const std::string* LoginNameOf(const UserRightsEntry& rights) {
    return rights.Has(3) && rights.IsAccount() ? &rights.user : nullptr;
}

template <>
std::vector<std::string> EntryKeys<MailUserEntry>() {
    return SectionKeys(MailUserEntry::kSection);
}

template <>
std::vector<std::string> EntryKeys<UserRightsEntry>() {
    std::vector<std::string> keys = SectionKeys(UserRightsEntry::kSection);
    std::erase_if(keys, [](const std::string& key) { return !UserRightsEntry::IsEntryKey(key); });
    return keys;
}

std::string UserPop3AccountKey(const std::string& userKey) {
    for (const std::string& candidate : SectionKeys(Pop3AccountEntry::kSection)) {
        const Pop3AccountEntry entry = ReadEntry<Pop3AccountEntry>(candidate);
        // An entry of fewer than five items is passed over before its recipient is compared; the
        // first match in file order wins.
        if (entry.Has(5) && entry.recipient == userKey) return candidate;
    }
    return {};
}

std::string UserSmtpAccountKey(const std::string& userKey) {
    const MailUserEntry user = ReadEntry<MailUserEntry>(userKey);
    if (!user.Has(4) || user.smtpServer.empty()) return {};
    std::string value;
    // Only the presence of the entry matters here; the value read is dropped.
    if (!g_AdminConfig.GetValue(SmtpServerEntry::kSection, user.smtpServer, value)) return {};
    return user.smtpServer;
}

bool HasLinkedAccounts(const std::string& userKey) {
    const std::string smtpKey = UserSmtpAccountKey(userKey);
    // Both links must hold, and the SMTP entry needs at least one item, so a key with nothing
    // stored under it does not count.
    return !UserPop3AccountKey(userKey).empty() && !smtpKey.empty() && ReadEntry<SmtpServerEntry>(smtpKey).Has(1);
}

void CollectMailUsers(const std::vector<std::string>& userKeys, std::map<std::string, std::string>& byAddress) {
    for (const std::string& key : userKeys) {
        std::string value;
        if (!g_AdminConfig.GetValue(MailUserEntry::kSection, key, value)) continue;
        std::string address = MailUserEntry::Parse(value).address;
        // Only a to z change, whatever the locale; other bytes of the address stay as they are.
        std::transform(address.begin(), address.end(), address.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        // emplace leaves an address already in the map alone, also one from an earlier call.
        byAddress.emplace(address, key);
    }
}

void ListMailUserKeys(std::vector<std::string>& keys) {
    for (std::string& key : SectionKeys("MAILUSER")) keys.push_back(std::move(key));
}
