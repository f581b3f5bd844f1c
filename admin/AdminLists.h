#pragma once
// The administration's list helpers: the quote-aware list splitter and the
// lookups that link a mail user of [MAILUSER] to its POP3 account
// ([POP3SERVERS], item 4 names the user) and its SMTP account ([SMTPSERVER],
// named by the user's item 3). Items count from 0.
#include <map>
#include <string>
#include <vector>

// Splits at the delimiter, keeping a double-quoted group whole ("" gives one
// empty item); empty pieces between delimiters are dropped; byte 0xB6 in an
// item becomes ','.
void SplitList(std::string text, char delimiter, std::vector<std::string>& list);

// The items of a configuration entry (CConfig::SplitConfigList); empty when missing.
std::vector<std::string> EntryItems(const std::string& section, const std::string& key);
// The stored value of a configuration entry; empty when missing.
std::string EntryValue(const std::string& section, const std::string& key);
// An entry of the section the type names, read into its fields; of no items when missing.
template <class Entry>
Entry ReadEntry(const std::string& key) {
    return Entry::Parse(EntryValue(Entry::kSection, key));
}

// The first [POP3SERVERS] entry whose item 4 is the user key; empty outputs when none.
void FindUserPop3Account(const std::string& userKey, std::vector<std::string>& items, std::string& key);
// The [SMTPSERVER] entry the user's item 3 names; empty outputs when none.
void GetUserSmtpAccount(const std::string& userKey, std::vector<std::string>& items, std::string& key);
bool HasLinkedAccounts(const std::string& userKey);
// The users by address (ASCII letters upper-cased); of equal addresses the first stays.
void CollectMailUsers(const std::vector<std::string>& userKeys, std::map<std::string, std::string>& byAddress);
// The adapter addresses of the service-switch page, in its order: ServerIp
// without its first "127.0.0.1" and with "0.0.0.0" moved to the end.
std::vector<std::string> ServiceSwitchAddresses();
// The keys of [MAILUSER] in file order, appended.
void ListMailUserKeys(std::vector<std::string>& keys);
// The items joined by ',' as stored: a ',' inside an item becomes byte 0xB6.
std::string JoinStoredItems(const std::vector<std::string>& items);
// The key names of a section in file order.
std::vector<std::string> SectionKeys(const std::string& section);
