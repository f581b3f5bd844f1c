#pragma once
// Hands fetched mail, waiting in spool files "In_NNNNN.inp" of MailBaseDir,
// to the local mailboxes: to the account's fixed recipient, or with the
// recipient "DIST" to the local users its header lines name (multi-drop
// accounts), RootUser when nobody else takes it. A file leaves the spool
// once delivered; one nobody took stays for the scheduler's spool recovery,
// which hands it back here with "DIST". So that the recovery gives it to
// the right user, the fetch job writes a fixed-recipient account's
// recipient into the spool file as an envelope line ("X-MailTo-Ixta-Server: ",
// right after the id line), which delivery drops; only files without one go
// by their header lines.
#include <string>
#include <vector>

class FetchedMailDistribution {
public:
    // The line that names a spooled message's fixed recipient.
    static constexpr const char* kRecipientLine = "X-MailTo-Ixta-Server: ";

    // Every spool number in order; true when at least one delivery succeeded.
    static bool DistributeMails(const std::string& recipient, const std::vector<int>& numbers);
    // The "DIST" search and delivery of one spool file; true when delivered
    // (to someone, RootUser included). The file is deleted once delivered.
    static bool FindRecipients(const std::string& path);
    // Adds the local addresses of the header text to `local` and, for the
    // first address only, one that only a catch-all [MAILUSER] entry takes
    // to `catchAll`. False when the text holds no address.
    static bool CollectHeaderAddresses(std::string text, std::vector<std::string>& local,
                                       std::vector<std::string>* catchAll);
    // Drops addresses that appear again later (letter case aside): the last
    // of each survives, in order.
    static void RemoveDuplicateAddresses(std::vector<std::string>& addresses);

private:
    static bool DeliverToRecipient(const std::string& path, const std::string& recipient);
    static bool DeliverToEach(const std::string& path, const std::vector<std::string>& addresses, bool distribution);
    static bool DeliverToRootUser(const std::string& path, bool distribution);
    static bool SendVirusWarning(const std::string& path);
};
