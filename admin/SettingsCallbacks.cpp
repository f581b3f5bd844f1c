/*
 * Does the part of saving a settings page that the plain field-to-key storage leaves over:
 * rewriting whole sections from one field, spreading one choice over several switches, and
 * carrying parts of an entry across a save. A submit callback that needs the former state notes it
 * in the request's Remembered list in phase 0, and the work of phase 1 relies on the page's values
 * being stored by then. Services that cannot work are stored as switched off, and the addresses
 * concerned are collected and turned into notices for the answer page. The decisions about DNS and
 * DHCP and their texts take no request, so they also serve code that has no form.
 */
#include "admin/SettingsCallbacks.h"

#include "admin/AdminHome.h"
#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "foundation/CConfig.h"
#include "foundation/DhcpRangeEntry.h"
#include "foundation/FtpUserEntry.h"
#include "foundation/GatewayLineEntry.h"
#include "foundation/RasConnectionEntry.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"

#include <algorithm>
#include <map>

namespace {

bool IsOn(const std::string& value) { return StrEqualsNoCase(value, "ON"); }

// Off is written as an explicit 0; the key is not removed.
void SetSwitch(CConfig& config, const std::string& section, const char* key, bool on) {
    config.SetInt(section.c_str(), key, on ? 1 : 0);
}

// Compares the posted port with each entry of the section except the one being edited, whose key
// is `org`. With org "web", a posted 8080 is accepted if only "web" has it, but refused if "mail"
// has it too. Ports are compared as text, so "080" and "80" count as different.
bool ValidateGateway(const char* section, CAdminRequest& request) {
    const std::string& port = request.GetParam("T1");
    const std::string& org = request.GetParam("org");
    for (const std::string& key : SectionKeys(section)) {
        const GatewayLineEntry gateway = GatewayLineEntry::Parse(EntryValue(section, key));
        if (gateway.Has(1) && StrEqualsNoCase(gateway.localPort, port) && key != org) {
            request.ReplaceParam("edit", "1");
            return false;
        }
    }
    return true;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The answer page says where DNS stays off for want of an upstream server,
// and which DHCP service meanwhile tells its clients to ask a DNS server
// that doesn't run (or none at all).
void NoteDnsStaysOff(CConfig& config, CAdminRequest& request, const std::vector<std::string>& addresses) {
    if (addresses.empty()) return;
    request.AddNotice(DnsStaysOffText(Joined(addresses)));
    // Goes through all adapters, not just `addresses`, because a DHCP service on one adapter may
    // name the DNS server of another.
    for (const std::string& address : EntryItems("SERVERADAPTER", "ServerIp")) {
        if (address.empty() || config.GetLong(address.c_str(), "DhcpServer") != 1) continue;
        std::string stored;
        config.GetValue(address.c_str(), "DHCPDnsServer", stored);
        const std::string dns(StrTrimmed(stored));
        // An empty value is reported for whichever address the DHCP service runs on. A filled one
        // is reported only if it is among `addresses`, so a service that names some other DNS
        // server gets no notice.
        if (dns.empty())
            request.AddNotice("Der DHCP-Server auf " + address +
                              " nennt seinen Clients keinen DNS-Server, solange hier keiner l\xE4uft.");
        else if (std::find(addresses.begin(), addresses.end(), dns) != addresses.end())
            request.AddNotice("Der DHCP-Server auf " + address + " nennt seinen Clients " + dns +
                              " als DNS-Server, doch dort l\xE4uft keiner.");
    }
}

// The answer page says where DHCP is off for want of addresses to give.
void NoteDhcpOff(CAdminRequest& request, std::vector<std::string> addresses) {
    // The every-address entry has a text of its own, which DhcpOffText chooses only when it is
    // given that address alone. So it is reported and taken out before the others are joined into
    // one text; `addresses` is a copy, and the caller's list keeps it.
    const auto every = std::find_if(addresses.begin(), addresses.end(), DhcpRangeEntry::IsEveryAddress);
    if (every != addresses.end()) {
        request.AddNotice(DhcpOffText(*every));
        // Must follow the notice: erasing makes the iterator `every` invalid.
        addresses.erase(every);
    }
    if (!addresses.empty()) request.AddNotice(DhcpOffText(Joined(addresses)));
}

void RewriteListSection(CConfig& config, CAdminRequest& request, const char* section) {
    // The whole section goes first, since the new items overwrite only as many keys as they are.
    // If three items were replaced by two, the old Item2 would otherwise stay in force.
    config.DeleteValue(section, nullptr);
    std::vector<std::string> items;
    SplitList(request.GetParam("filt"), ',', items);
    for (size_t i = 0; i < items.size(); ++i)
        config.SetValue(section, ("Item" + std::to_string(i)).c_str(), items[i]);
}

} // namespace

// The DNS service forwards to the upstream server by address or by name; it
// has none when the value is empty or "0.0.0.0". A text of digits and dots
// that is no address is a typing error and counts as none too.
static bool HasUpstreamDnsServer(CConfig& config) {
    std::string upstream;
    config.GetValue("DNSPARAMETER", "DnsServer", upstream);
    if (upstream.empty() || upstream == "0.0.0.0") return false;
    // Tells a mistyped address from a name. "1.2.3.4.5" holds only digits and dots and doesn't
    // parse, so it counts as no server; "dns1" holds letters and is accepted without being looked
    // up.
    const bool addressLike = upstream.find_first_not_of("0123456789.") == std::string::npos;
    return !addressLike || platform::ParseDottedIPv4(upstream).has_value();
}

// Local names ([DNSUMLEITUNG], the virtual hosts) are answered without an
// upstream server; the machine's own name alone is no reason to run one.
bool DnsHasNamesToServe(CConfig& config) {
    return HasUpstreamDnsServer(config) || !config.GetEntries("DNSUMLEITUNG").empty() ||
           !config.GetEntries("HTTPHOST").empty();
}

std::string DnsStaysOffText(const std::string& addresses) {
    // The literal is split after \xFC because a hex escape takes in every hex digit that follows,
    // and the "be" of the word would become part of it.
    return "Der DNS-Server bleibt aus auf " + addresses +
           ": er braucht einen \xFC" "bergeordneten DNS-Server, einzutragen auf der Seite \"DNS-Server\" im Feld "
           "\"DNS-Server des Providers\", oder lokale Namen (Liste der Seite \"DNS-Server\", virtuelle Hosts).";
}

// An address listed twice is answered once, as the second pass finds its switch at 0 already.
// Services that are off are left alone and not answered, so the caller reports only what this call
// changed.
std::vector<std::string> SwitchOffDhcpWithNothingToGive(CConfig& config, const std::vector<std::string>& addresses) {
    std::vector<std::string> switchedOff;
    for (const std::string& address : addresses) {
        if (address.empty() || config.GetLong(address.c_str(), "DhcpServer") != 1) continue;
        if (DhcpRangeEntry::AnyGives(config, address)) continue;
        config.SetInt(address.c_str(), "DhcpServer", 0);
        switchedOff.push_back(address);
    }
    return switchedOff;
}

std::string DhcpOffText(const std::string& addresses) {
    if (DhcpRangeEntry::IsEveryAddress(addresses))
        return "Der DHCP-Server auf 0.0.0.0 ist ausgeschaltet: er braucht die Adresse eines Adapters in dem Netz, "
               "dessen Clients er Adressen gibt (Seite \"IP-Adressen\"), und dort seinen Adressbereich "
               "(Seite \"DHCP-Server\").";
    return "Der DHCP-Server auf " + addresses +
           " ist ausgeschaltet: er hat nichts zu vergeben, solange sein Adressbereich keine Adresse nennt, "
           "die ein Client bekommen kann (nicht die eigene, nicht Gateway, Netz- oder Broadcast-Adresse; "
           "Seite \"DHCP-Server\", Feld \"Adressbereich\").";
}

void OnDhcpServerSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    // The callee passes over an empty "Item", which then gives no notice.
    NoteDhcpOff(request, SwitchOffDhcpWithNothingToGive(config, {request.GetParam("Item")}));
}

// The position in this list is the number the page posts for the choice, so the order must match
// the page's buttons. A key inserted in the middle would shift the meaning of all those after it.
const std::vector<std::string>& SntpScheduleKeys() {
    static const std::vector<std::string> keys = {"Never", "EveryOnline", "OnceADay", "OnceAWeak", "OnceADayByTime"};
    return keys;
}

// Each name serves twice: as the key in the address's section and as the end of the field name
// "address/key". SmtpServer and SmtpsServer are missing because OnIpBindingSubmit sets them along
// with PopServer and PopsServer.
const std::vector<std::string>& ServiceBindingKeys() {
    static const std::vector<std::string> keys = {
        "ProxyServer", "HttpServer",  "HttpsServer",   "FtpServer",  "DnsServer",  "FtpGateway",
        "TelnetGateway", "SocksServer", "PopServer",   "RealProxy",  "ExtraGateways", "ImapServer",
        "ImapsServer", "DhcpServer",  "LdapServer",    "NntpServer", "SntpServer", "AdminTool",
        "Configuration", "PopsServer", "NntpsServer",  "FtpsServer",
    };
    return keys;
}

// Deletes the sections of addresses that the save took off the list, by comparing the list before
// with the list after. If it was A, B and is now A, C, then [B] is deleted and nothing is done for
// C. Without the phase 0 call there is nothing to compare and nothing is deleted.
void OnIpConfigSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase == 0) {
        request.Remembered() = EntryItems("SERVERADAPTER", "ServerIp");
        return;
    }
    const std::vector<std::string> current = EntryItems("SERVERADAPTER", "ServerIp");
    for (const std::string& address : request.Remembered()) {
        if (address.empty() || std::find(current.begin(), current.end(), address) != current.end()) continue;
        // A typo in the list is seen here, before the restart drops the address's services.
        if (!SectionKeys(address).empty())
            request.AddNotice("Der Abschnitt [" + address + "] wurde gel\xF6scht: " + address +
                              " ist nicht mehr in der Liste, mit ihm gingen seine Dienste und seine "
                              "DHCP-Einstellungen.");
        // Has to come after the look at the section's keys, which would find none once the section
        // is gone.
        config.DeleteValue(address.c_str(), nullptr);
    }
}

// Only the addresses the page showed are written: an address it hides has no
// check boxes, and writing it would switch all its services off.
void OnIpBindingSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    // Asked once for all addresses: the answer rests on the upstream server and the local names,
    // which the loop doesn't change.
    const bool upstreamSet = DnsHasNamesToServe(config);
    std::vector<std::string> dnsLeftOff;
    for (const std::string& address : ServiceSwitchAddresses()) {
        if (address.empty()) continue;
        for (const std::string& key : ServiceBindingKeys()) {
            bool on = IsOn(request.GetParam(address + "/" + key));
            // The check box was set, but 0 is stored. Only addresses where DNS was asked for are
            // noted, so one left unchecked causes no notice.
            if (key == "DnsServer" && !upstreamSet && on) {
                on = false;
                dnsLeftOff.push_back(address);
            }
            SetSwitch(config, address, key.c_str(), on);
            // The page has one check box for each pair: checking PopServer stores 1 for both
            // PopServer and SmtpServer, and unchecking it stores 0 for both.
            if (key == "PopServer") SetSwitch(config, address, "SmtpServer", on);
            if (key == "PopsServer") SetSwitch(config, address, "SmtpsServer", on);
        }
    }
    NoteDnsStaysOff(config, request, dnsLeftOff);
    // Reads the DhcpServer switches, so it must run after the loop has stored them.
    NoteDhcpOff(request, SwitchOffDhcpWithNothingToGive(config, ServiceSwitchAddresses()));
}

// Reads the upstream server as the rows have just stored it.
void OnDnsServerSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 1 || DnsHasNamesToServe(config)) return;
    std::vector<std::string> switchedOff;
    for (const std::string& address : EntryItems("SERVERADAPTER", "ServerIp")) {
        if (address.empty()) continue;
        // Read before it is overwritten, so that the notice names only addresses where DNS was on.
        // The 0 is stored at every address, including those without the key.
        if (config.GetLong(address.c_str(), "DnsServer") == 1) switchedOff.push_back(address);
        config.SetInt(address.c_str(), "DnsServer", 0);
    }
    NoteDnsStaysOff(config, request, switchedOff);
}

void OnRasParametersSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    for (const std::string& key : SectionKeys(RasConnectionEntry::kSection)) {
        // Takes keys that begin with "RasConn", in exactly this case, and have at least one more
        // character; "RasConn" alone is passed over.
        if (key.size() <= 7 || key.compare(0, 7, "RasConn") != 0) continue;
        RasConnectionEntry line = ReadEntry<RasConnectionEntry>(key);
        if (!line.Has(RasConnectionEntry::kLineItems)) continue;
        // Each line has its own field, named "D1" followed by its key. Only the sequence is
        // replaced; the entry is read and stored again around it.
        line.sequence = request.GetParam("D1" + key);
        StoreEntry(config, key, line);
    }
}

void OnSntpServerSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    const std::string& choice = request.GetParam("R1");
    const std::vector<std::string>& keys = SntpScheduleKeys();
    // Writes all five switches, so that the former choice is cleared. "2" stores 1 for OnceADay
    // and 0 for the rest; a value outside 0 to 4 stores 0 for all.
    for (size_t i = 0; i < keys.size(); ++i) SetSwitch(config, "SNTPSERVER", keys[i].c_str(), choice == std::to_string(i));
}

void OnMimeTypeSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    // Types removed from the text must vanish from the section too, so it is built anew from the
    // lines below.
    config.DeleteValue("MIMETYPE", nullptr);
    const std::string& text = request.GetParam("S1");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its line break; `start` then ends up past the text and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Text areas are posted with CR LF line ends, and the CR would otherwise become part of
        // the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        // Lines without '=' or with nothing before it are dropped. The first '=' divides, so
        // "a=b=c" stores "b=c" under "a".
        if (eq == std::string::npos || eq == 0) continue;
        config.SetValue("MIMETYPE", line.substr(0, eq).c_str(), line.substr(eq + 1));
    }
}

// Ignores the phase: rewriting the section from the same field again gives the same result.
void OnProxyFiltersSubmit(CConfig& config, CAdminRequest& request, int) {
    RewriteListSection(config, request, "ISAPIFILTERPROXY");
}

void OnHttpFiltersSubmit(CConfig& config, CAdminRequest& request, int phase) {
    RewriteListSection(config, request, "ISAPIFILTERHTTP");
    // The folders are looked at in phase 1 alone, while the filter list above is rewritten in any
    // phase.
    if (phase != 1) return;
    // Stored all the same: the folder may be made after the save.
    for (const auto& [field, label] : {std::pair{"T1", "Web-Verzeichnis"}, std::pair{"T2", "HTTPS-Verzeichnis"}}) {
        const std::string folder(StrTrimmed(request.GetParam(field)));
        if (!folder.empty() && !AdminFolderExists(folder))
            request.AddNotice(std::string("Den Ordner \"") + folder + "\" (Feld \"" + label +
                              "\") gibt es nicht: der Web-Server antwortet mit 404, bis er angelegt ist.");
    }
}

// The page writes the first five items only: the virtual folders of the entry
// it edits are carried over into the entry it wrote, under its new name too.
void OnFtpUserSubmit(CConfig& config, CAdminRequest& request, int phase) {
    const std::string& org = request.GetParam("org");
    // Without a former key there is no earlier entry whose folders could be carried over.
    if (org.empty()) return;
    if (phase == 0) {
        // The raw entry has to be read now, because the save may overwrite it or store it under
        // another key.
        request.Remembered() = {EntryValue(FtpUserEntry::kSection, org)};
        return;
    }
    if (request.Remembered().empty()) return;
    const FtpUserEntry before = FtpUserEntry::Parse(request.Remembered().front());
    std::string key = request.GetParam("T1");
    TrimValue(key);
    FtpUserEntry written = ReadEntry<FtpUserEntry>(key);
    // Nothing is stored when there are no folders to keep, or when the written entry lacks its
    // login items; otherwise an entry made of folders alone could arise.
    if (before.VirtualFolders().empty() || !written.Has(FtpUserEntry::kLoginItems)) return;
    written.stored.extra = before.VirtualFolders();
    StoreEntry(config, key, written);
}

void DeleteVirtualHostSection(CConfig& config, CAdminRequest& request) {
    const std::string& host = request.GetParam("Item");
    // The posted host name is itself the section name. An empty one is passed over, so that no
    // deletion is asked for without a section.
    if (!host.empty()) config.DeleteValue(host.c_str(), nullptr);
}

bool ValidateTcpGateway(CConfig&, CAdminRequest& request) {
    return ValidateGateway(GatewayLineEntry::kTcpSection, request);
}

// Compared within the UDP section only, so a TCP entry may use the same port number.
bool ValidateUdpGateway(CConfig&, CAdminRequest& request) {
    return ValidateGateway(GatewayLineEntry::kUdpSection, request);
}
