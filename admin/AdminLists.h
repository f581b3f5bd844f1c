#pragma once
// The administration's list helpers: the quote-aware list splitter, the
// entries read by their types, and the lookups that link a mail user of
// [MAILUSER] to its POP3 account (whose recipient names the user) and its SMTP
// account (which the user's entry names).
#include "foundation/CConfig.h"
#include "foundation/MailUserEntry.h"
#include "foundation/UserRightsEntry.h"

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
// Writes an entry under its key in the section its type names.
template <class Entry>
void StoreEntry(CConfig& config, const std::string& key, const Entry& entry) {
    config.SetValue(Entry::kSection, key.c_str(), entry.Write());
}

// The login accounts that the pages keep apart and log users on with: mail
// users of three items or more, and the account entries of the user rights.
// The login name of such an entry, null for any other entry.
const std::string* LoginNameOf(const MailUserEntry& user);
const std::string* LoginNameOf(const UserRightsEntry& rights);
// The keys of the section an entry type names that hold entries of it.
template <class Entry>
std::vector<std::string> EntryKeys();

// The key of the first [POP3SERVERS] entry whose recipient is the user key; empty when none.
std::string UserPop3AccountKey(const std::string& userKey);
// The key of the [SMTPSERVER] entry the user's entry names, when it is there; empty when not.
std::string UserSmtpAccountKey(const std::string& userKey);
bool HasLinkedAccounts(const std::string& userKey);
// The users by address (ASCII letters upper-cased); of equal addresses the first stays.
void CollectMailUsers(const std::vector<std::string>& userKeys, std::map<std::string, std::string>& byAddress);
// The adapter addresses of the service-switch page, in its order: ServerIp
// without its first "127.0.0.1" and with "0.0.0.0" moved to the end.
std::vector<std::string> ServiceSwitchAddresses();
// The keys of [MAILUSER] in file order, appended.
void ListMailUserKeys(std::vector<std::string>& keys);
// The key names of a section in file order.
std::vector<std::string> SectionKeys(const std::string& section);
