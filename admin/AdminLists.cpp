#include "admin/AdminLists.h"

#include "admin/AdminHome.h"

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
        if (quoted || !piece.empty()) list.push_back(std::move(piece));
        pos = stop + 1;
        // A closing quote is followed by the delimiter of its item.
        if (quoted && pos < text.size() && text[pos] == delimiter) ++pos;
    }
    for (std::string& item : list) std::replace(item.begin(), item.end(), '\xB6', ',');
}

std::vector<std::string> EntryItems(const std::string& section, const std::string& key) {
    std::vector<std::string> items;
    std::string value;
    if (!section.empty() && !key.empty() && g_AdminConfig.GetValue(section, key, value))
        CConfig::SplitConfigList(value, items);
    return items;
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
    if (!section.empty() && g_AdminConfig.GetValue(section.c_str(), nullptr, list)) CConfig::SplitConfigList(list, keys);
    return keys;
}

void FindUserPop3Account(const std::string& userKey, std::vector<std::string>& items, std::string& key) {
    items.clear();
    key.clear();
    for (const std::string& candidate : SectionKeys("POP3SERVERS")) {
        std::vector<std::string> entry = EntryItems("POP3SERVERS", candidate);
        if (entry.size() > 4 && entry[4] == userKey) {
            items = std::move(entry);
            key = candidate;
            return;
        }
    }
}

void GetUserSmtpAccount(const std::string& userKey, std::vector<std::string>& items, std::string& key) {
    const std::vector<std::string> user = EntryItems("MAILUSER", userKey);
    if (user.size() < 4 || user[3].empty()) return;
    std::vector<std::string> entry = EntryItems("SMTPSERVER", user[3]);
    std::string value;
    if (!g_AdminConfig.GetValue("SMTPSERVER", user[3], value)) return;
    items = std::move(entry);
    key = user[3];
}

bool HasLinkedAccounts(const std::string& userKey) {
    std::vector<std::string> pop3, smtp;
    std::string pop3Key, smtpKey;
    FindUserPop3Account(userKey, pop3, pop3Key);
    GetUserSmtpAccount(userKey, smtp, smtpKey);
    return !pop3.empty() && !smtp.empty();
}

void CollectMailUsers(const std::vector<std::string>& userKeys, std::map<std::string, std::string>& byAddress) {
    for (const std::string& key : userKeys) {
        std::string value;
        if (!g_AdminConfig.GetValue("MAILUSER", key, value)) continue;
        std::vector<std::string> items;
        CConfig::SplitConfigList(value, items);
        std::string address = items.empty() ? std::string() : items[0];
        std::transform(address.begin(), address.end(), address.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        byAddress.emplace(address, key);
    }
}

void ListMailUserKeys(std::vector<std::string>& keys) {
    for (std::string& key : SectionKeys("MAILUSER")) keys.push_back(std::move(key));
}

std::string JoinStoredItems(const std::vector<std::string>& items) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) joined += ',';
        std::string item = items[i];
        std::replace(item.begin(), item.end(), ',', '\xB6');
        joined += item;
    }
    return joined;
}
