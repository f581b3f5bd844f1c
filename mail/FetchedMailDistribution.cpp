/*
 * Takes fetched messages from numbered spool files and delivers them to local mailboxes.
 * DistributeMails locates each file, scans it if configured, and passes it to DeliverToRecipient
 * for a fixed recipient or to FindRecipients for "DIST", which takes the addresses from the
 * header. Both try their address list first and the root user after it. They remove the file only
 * once a delivery succeeded; otherwise they leave it in place and return false.
 */
#include "mail/FetchedMailDistribution.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/StringHelpers.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CScannEmail.h"
#include "mail/MailConfigEntries.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

constexpr size_t kMaxHeaderLine = 511;
// A header this long is no header: the search stops there.
constexpr size_t kMaxHeaderLines = 10000;

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// `digits` is the least width, filled with zeros: number 42 gives "/In_00042.inp" with 5 and
// "/In_0042.inp" with 4.
std::string SpoolPath(const std::string& base, int number, int digits) {
    char name[32];
    std::snprintf(name, sizeof name, "/In_%0*i.inp", digits, number);
    return base + name;
}

std::string RootUser() {
    std::string root;
    CConfig().GetValue("MAILPARAMETER", "RootUser", root);
    return root;
}

// The header lines of a file, each cut to 511 characters, without line ends.
bool ReadHeader(const std::string& path, std::vector<std::string>& lines) {
    // False means that the file could not be opened; a file without header lines gives true and an
    // empty list.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (lines.size() < kMaxHeaderLines && std::getline(in, line)) {
        // getline takes off the LF only; without this, the CR of the blank line would hide the end
        // of the header.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line.size() > kMaxHeaderLine) line.resize(kMaxHeaderLine);
        lines.push_back(line);
    }
    return true;
}

// The text after an envelope field's name, or nothing when the line is none.
bool EnvelopeFieldText(const std::string& line, std::string& text) {
    static const char* const kFields[] = {"X-RCPT-TO:",       "ENVELOPE-TO:",   "X-POP3-RCPT:",
                                          "DELIVERED-TO:",    "X-ENVELOPE-TO:", "APPARENTLY-TO:",
                                          "X-ORIGINAL-TO:",   "X-DELIVERED-TO:"};
    for (const char* field : kFields) {
        if (StrStartsWithNoCase(line, field)) {
            text = line.substr(std::char_traits<char>::length(field));
            return true;
        }
    }
    constexpr std::string_view kOriginal = "X-RCPT-ORIGINAL";
    if (StrStartsWithNoCase(line, kOriginal) && line.size() > kOriginal.size()) {
        // The extra 1 skips the character behind the name, whichever it is.
        text = line.substr(kOriginal.size() + 1);
        return true;
    }
    return false;
}

// The first "@" outside a quoted part; a quote without its closing one is
// taken as a plain character.
size_t FindUnquotedAt(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@') return i;
        if (text[i] == '"' || text[i] == '\'') {
            const size_t closing = text.find(text[i], i + 1);
            if (closing != std::string::npos) i = closing;
        }
    }
    return std::string::npos;
}

// An alias names one address: its whole value, as the other alias look-ups take it.
std::string AliasOf(const std::string& address) {
    std::string alias;
    if (!address.empty()) CConfig().GetValue("MAILALIAS", address.c_str(), alias);
    return !alias.empty() ? alias : address;
}

} // namespace

// Works through the text one "@" at a time, widening each to the separators around it. The result
// says whether an address was seen, not whether it is local; for that, callers look at the lists.
bool FetchedMailDistribution::CollectHeaderAddresses(std::string text, std::vector<std::string>& local,
                                                     std::vector<std::string>* catchAll) {
    bool found = false;
    for (;;) {
        const size_t at = FindUnquotedAt(text);
        if (at == std::string::npos) return found;
        const size_t before = text.find_last_of("\t ,:<", at);
        if (before == std::string::npos) return found;
        // The explicit length 8 makes the NUL one of the separators; taken as a plain C string,
        // the set would end before it.
        size_t after = text.find_first_of(std::string_view(">,\r\n\t: \0", 8), at);
        if (after == std::string::npos) after = text.size();
        const std::string address = text.substr(before + 1, after - before - 1);
        const std::string aliased = AliasOf(address);
        // The alias serves for the test here: the local list gets the address as written, a group
        // adds its members' own addresses, and the catch-all list gets the aliased form.
        if (CEmailBaseFunktion::IsMailUserAddress(aliased)) {
            local.push_back(address);
        } else if (const std::vector<std::string> members = MailConfigItems("MAILUSERGROUP", aliased);
                   !members.empty()) {
            for (const std::string& member : members) {
                const std::string& address = MailUser(member).address;
                if (!address.empty()) local.push_back(address);
            }
        } else if (catchAll) {
            const std::string domain = aliased.substr(aliased.find('@') + 1);
            for (const auto& [key, user] : MailUsers()) {
                // For the user address "*@x.de", substr(2) is "x.de". Several users with the same
                // catch-all domain add the address several times; FindRecipients removes the
                // repeats.
                if (user.address.rfind("*@", 0) == 0 && StrEqualsNoCase(user.address.substr(2), domain))
                    catchAll->push_back(aliased);
            }
        }
        found = true;
        // Only the first address of a text may fall to a catch-all.
        catchAll = nullptr;
        // The separator that ended this address stays in the text, because the next address needs
        // it as its left edge.
        text.erase(0, after);
    }
}

// The last of several equal addresses is kept, compared without case: "a@x", "b@x", "A@x" becomes
// "b@x", "A@x".
void FetchedMailDistribution::RemoveDuplicateAddresses(std::vector<std::string>& addresses) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const bool later = std::any_of(addresses.begin() + static_cast<std::ptrdiff_t>(i) + 1, addresses.end(),
                                       [&](const std::string& other) { return StrEqualsNoCase(other, addresses[i]); });
        if (!later) kept.push_back(addresses[i]);
    }
    addresses = std::move(kept);
}

bool FetchedMailDistribution::DeliverToEach(const std::string& path, const std::vector<std::string>& addresses,
                                            bool distribution) {
    bool delivered = false;
    // DeliverLocal stands left of the "||", so it runs for each address even after a success. One
    // success is enough for true; an empty list gives false.
    for (const std::string& address : addresses)
        delivered = CEmailBaseFunktion::DeliverLocal(path, address, nullptr, false, distribution) || delivered;
    return delivered;
}

bool FetchedMailDistribution::DeliverToRootUser(const std::string& path, bool distribution) {
    const std::string root = RootUser();
    return !root.empty() && CEmailBaseFunktion::DeliverLocal(path, root, nullptr, false, distribution);
}

bool FetchedMailDistribution::DeliverToRecipient(const std::string& path, const std::string& recipient) {
    std::vector<std::string> addresses;
    CEmailBaseFunktion::ExpandRecipient(recipient, addresses);
    RemoveDuplicateAddresses(addresses);
    // The root user is tried only when no address took the message, which includes an empty list.
    if (!DeliverToEach(path, addresses, false) && !DeliverToRootUser(path, false)) return false;
    CEmailBaseFunktion::RemoveWithRetry(path);
    return true;
}

bool FetchedMailDistribution::FindRecipients(const std::string& path) {
    std::vector<std::string> lines;
    // An unreadable file ends here without trying the root user, while an empty header goes on to
    // the root user below.
    if (!ReadHeader(path, lines)) return false;
    // The fetch job's own recipient line, right after the id line.
    for (size_t i = 0; i < std::min<size_t>(lines.size(), 2); ++i) {
        // A line found here decides alone: its result is returned and the other header fields are
        // not looked at.
        if (lines[i].rfind(kRecipientLine, 0) == 0)
            return DeliverToRecipient(path, lines[i].substr(std::char_traits<char>::length(kRecipientLine)));
    }

    CConfig config;
    // Only a 1 turns the envelope fields off, while the other two switches need a 1 to be on.
    // receivedOnly has an effect only together with useReceived.
    const bool useEnvelope = config.GetLong("MAILPARAMETER", "NoEnvelopeField") != 1;
    const bool useReceived = config.GetLong("MAILPARAMETER", "SearchResivedField") == 1;
    const bool receivedOnly = config.GetLong("MAILPARAMETER", "ResivedHeaderOnly") == 1;
    std::vector<std::string> local, catchAll;
    // Once a Received line has given an address, To, Cc and Bcc lines are passed over; a later
    // envelope field or Received line can still replace it.
    bool receivedAccepted = false;
    size_t i = 0;
    while (i < lines.size()) {
        const std::string& line = lines[i];
        if (!receivedAccepted && (StrStartsWithNoCase(line, "TO:") || StrStartsWithNoCase(line, "CC:") ||
                                  StrStartsWithNoCase(line, "BCC:"))) {
            // Each line is a text of its own, so the first address of every continuation line may
            // again fall to a catch-all. The leading blank of such a line serves as the left edge
            // of an address.
            CollectHeaderAddresses(line, local, &catchAll);
            for (++i; i < lines.size() && IsContinuation(lines[i]); ++i)
                CollectHeaderAddresses(lines[i], local, &catchAll);
            continue;
        }
        // `line` still refers to the current line after this step, and `i` already points at its
        // possible continuation.
        ++i;
        std::string text;
        if (useEnvelope && EnvelopeFieldText(line, text)) {
            // An envelope field outranks what was collected so far, so the lists are emptied even
            // if it names nobody usable. The search stops at the first one that gives an address
            // and otherwise goes on with empty lists.
            local.clear();
            catchAll.clear();
            CollectHeaderAddresses(text, local, &catchAll);
            if (!local.empty() || !catchAll.empty()) break;
            continue;
        }
        if (useReceived && StrStartsWithNoCase(line, "RECEIVED:")) {
            text = line.substr(9);
            // Folded lines are joined first, so that an address behind a fold is found as well.
            for (; i < lines.size() && IsContinuation(lines[i]); ++i) text += lines[i];
            if (CEmailBaseFunktion::ExtractAddress(text, nullptr, false) &&
                (CEmailBaseFunktion::IsMailUserAddress(text) || receivedOnly)) {
                // Replaces the addresses collected so far. Entries in catchAll may stay, since
                // delivery prefers a filled local list. With receivedOnly, an address that belongs
                // to no mail user is accepted too.
                local = {text};
                if (receivedOnly) break;
                receivedAccepted = true;
            }
        }
    }
    RemoveDuplicateAddresses(local);
    RemoveDuplicateAddresses(catchAll);

    bool delivered = false;
    // Catch-all addresses count only when no local one was found; with neither, the message goes
    // to the root user.
    if (!local.empty() || !catchAll.empty()) {
        delivered = DeliverToEach(path, !local.empty() ? local : catchAll, true) || DeliverToRootUser(path, false);
    } else {
        delivered = DeliverToRootUser(path, true);
    }
    if (delivered) CEmailBaseFunktion::RemoveWithRetry(path);
    return delivered;
}

bool FetchedMailDistribution::SendVirusWarning(const std::string& path) {
    // The literal is split behind "\xFC" because a hex escape takes in every hex digit that
    // follows: joined, the "b" of "berpr" would become part of it.
    const char* text = CLanguage::GetText(
        354, "Virus- Warnung\r\n\r\nDie Email, die als Anlage zu dieser Mail enthalten ist,\r\nenth\xE4"
             "lt einen Virus. Bitte \xFC"
             "berpr\xFC"
             "fen Sie diese Mail noch\r\neinmal, und leiten die Mail gegebenfals weiter, und/oder\r\nBenachrichtigen "
             "Sie den Sender und den/die Empf\xE4"
             "nger.\r\n\r\nAnlage: Empfangene Email\r\n\r\nPS. Sie sollten die Anlage = Empfangene Email "
             "speichern,\r\nund mit einem Virusscanner \xFC"
             "berpr\xFC"
             "fen. Da Ixta eine Email\r\nauch als Virusbefallen meldet, wenn die Scanfunktion aus\r\nirgendeinem "
             "anderen Grund, wie zu wenig Systemresourcen,\r\noder zu wenig Speicher etc. fehlschl\xE4gt.");
    return CEmailBaseFunktion::DeliverNoticeMail(RootUser(), CLanguage::GetText(355, "Virus in Email entdeckt !"),
                                                 text, path);
}

bool FetchedMailDistribution::DistributeMails(const std::string& recipient, const std::vector<int>& numbers) {
    const std::string base = CEmailBaseFunktion::MailBaseDir();
    const bool scan = CConfig().GetLong("MAILPARAMETER", "VirusScanMail") == 1;
    bool delivered = false;
    for (int number : numbers) {
        // The five-digit name is tried first, then the four-digit one: for 123, "In_00123.inp" and
        // then "In_0123.inp". A number with neither file is skipped.
        std::string path = SpoolPath(base, number, 5);
        if (!platform::FileExists(path)) path = SpoolPath(base, number, 4);
        if (!platform::FileExists(path)) continue;
        if (scan && CScannEmail().ScanMessage(path, {})) {
            // The file is removed only when the warning, which is given its path, was delivered;
            // otherwise it is renamed and kept. Neither case counts as a delivery in the result.
            if (SendVirusWarning(path))
                CEmailBaseFunktion::RemoveWithRetry(path);
            else
                CEmailBaseFunktion::RenameWithRetry(path, "vir");
            continue;
        }
        // "DIST" must match exactly, case included; anything else is taken as the recipient.
        const bool done = recipient == "DIST" ? FindRecipients(path) : DeliverToRecipient(path, recipient);
        delivered = done || delivered;
    }
    // True when at least one message was delivered, even if others failed.
    return delivered;
}
