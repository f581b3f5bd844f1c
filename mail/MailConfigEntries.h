#pragma once
// The list sections of the mail configuration ([MAILUSER], [MAILALIAS],
// [UMLEITUNG], [BCCRECIVE], [MAILUSERGROUP] ...), read afresh at every call
// so a change counts from the next delivery or look-up on.
#include "foundation/MailUserEntry.h"
#include "foundation/Pop3AccountEntry.h"
#include "foundation/RedirectEntry.h"
#include "foundation/SmtpServerEntry.h"
#include "foundation/VirusScannerEntry.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct MailConfigEntry {
    std::string key;
    std::vector<std::string> items;
};

// The entries of a list section in file order, each cut into its items.
std::vector<MailConfigEntry> MailConfigEntries(const char* section);
// The items of one entry; empty when the key is missing.
std::vector<std::string> MailConfigItems(const char* section, const std::string& key);
// The [MAILUSER] entries in file order, each with its key.
std::vector<std::pair<std::string, MailUserEntry>> MailUsers();
// One entry of [MAILUSER], [SMTPSERVER], [POP3SERVERS], [UMLEITUNG] or
// [VIRUSSCANNER]; of no items when the key is missing.
MailUserEntry MailUser(const std::string& key);
SmtpServerEntry SmtpServer(const std::string& key);
Pop3AccountEntry Pop3Account(const std::string& key);
RedirectEntry Redirect(const std::string& key);
VirusScannerEntry VirusScanner(const std::string& key);
// An item read as a decimal number; 0 for none.
int32_t MailConfigNumber(const std::string& item);
