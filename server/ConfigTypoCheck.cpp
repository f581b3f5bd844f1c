/*
 * Compares the names found in "Ixta.ini" with the names the daemon knows and logs the strangers.
 * Find does the comparing: it walks the sections, then the keys of those sections for which a
 * complete key list exists, and returns one finding per stranger. The two reporting methods each
 * run Find anew and divide its result by IsAddressSection, so a finding is logged by one of them
 * and not by both. Nothing is kept between calls, and the configuration is only read.
 */
#include "server/ConfigTypoCheck.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "server/ServiceTable.h"

namespace {

// Every section some part of the daemon or its administration pages reads.
const char* const kKnownSections[] = {
    "ALLGEMEIN",     "BCCRECIVE",       "BCCSEND",          "DEBUGBRIDGE",   "DNSPARAMETER",  "DNSUMLEITUNG",
    "EXECUTE",       "FTPSERVER",       "FTPUSER",          "HTTPHOST",      "HTTPSERVER",    "IMAPFLAGS",
    "IMPORTNEWSGROUP", "ISAPIFILTERHTTP", "ISAPIFILTERPROXY", "LOGFILES",    "MAILALIAS",     "MAILPARAMETER",
    "MAILUSER",      "MAILUSERGROUP",   "MIMETYPE",         "NEWSSERVER",    "POP3SERVERS",   "PORTNUMBERS",
    "PROXYSERVER",   "RASPARAMETER",    "SERVERADAPTER",    "SMTPSERVER",    "SNTPSERVER",    "SOCKSPARAMETER",
    "SPAMSETTINGS",  "TCPGATEWAY",      "TFTPSERVER",       "UDPGATEWAY",    "UMLEITUNG",     "USERRIGHTS",
    "USERRIGHTSENTRYS", "VIRUSSCANNER",
};

// The adapter keys besides the service switches: administration and the
// DHCP server's settings for the adapter's network.
const char* const kAdapterSettings[] = {
    "AdminTool",     "Configuration", "DHCPAdministrativ", "DHCPBroadcastadresse", "DHCPDnsServer",
    "DHCPDomainname", "DHCPGateway",  "DHCPLeaseTime",     "DHCPMaxLeaseTime",     "DHCPRange",
    "DHCPSubnetmask",
};

// Ignores case, so [PortNumbers] counts as PORTNUMBERS; a stricter comparison would report
// spellings that differ in case alone.
bool Contains(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& known : names)
        if (StrEqualsNoCase(known, name)) return true;
    return false;
}

// A null section asks for the section names, a given one for the names of its keys. A failed read
// gives an empty list, and so no findings.
std::vector<std::string> List(CConfig& config, const char* section) {
    std::string text;
    std::vector<std::string> items;
    if (config.GetValue(section, nullptr, text)) CConfig::SplitConfigList(text, items);
    return items;
}

// The service switches come from the service table, so a new kind of service is accepted here by
// itself. A new adapter setting has to be added to kAdapterSettings, or Report calls it unknown.
std::vector<std::string> AdapterKeys() {
    std::vector<std::string> keys(std::begin(kAdapterSettings), std::end(kAdapterSettings));
    // SmtpServer and SmtpsServer among them: the pages write them along
    // with PopServer and PopsServer.
    for (const ServiceKind& kind : ServiceKinds::AdapterKinds()) keys.push_back(kind.switchKey);
    return keys;
}

std::vector<std::string> PortKeys() {
    std::vector<std::string> keys;
    for (const ServiceTable::PortKey& port : ServiceTable::PortKeys()) keys.push_back(port.key);
    return keys;
}

// The key list of a section the daemon knows completely; empty for any other.
std::vector<std::string> CompleteKeyList(const std::string& section, const std::vector<std::string>& adapters) {
    // A key newly read from this section belongs in this list too, or each file using it gets a
    // log line.
    if (StrEqualsNoCase(section, "SERVERADAPTER")) return {"NumberThreads", "ServerIp"};
    if (StrEqualsNoCase(section, "PORTNUMBERS")) return PortKeys();
    if (Contains(adapters, section)) return AdapterKeys();
    return {};
}

} // namespace

std::vector<ConfigTypoCheck::Finding> ConfigTypoCheck::Find(CConfig& config, const std::vector<std::string>& adapters) {
    const std::vector<std::string> known(std::begin(kKnownSections), std::end(kKnownSections));
    std::vector<Finding> findings;
    std::vector<std::string> seen;
    for (const std::string& section : List(config, nullptr)) {
        // A section listed twice, even in different case, is checked once, so its findings don't
        // repeat.
        if (section.empty() || Contains(seen, section)) continue;
        seen.push_back(section);
        if (!Contains(known, section) && !Contains(adapters, section)) {
            // The empty key marks the whole section as unknown. Its keys are not looked at:
            // [PORTNUMBER] with ten entries gives one finding, not eleven.
            findings.push_back({section, {}});
            continue;
        }
        const std::vector<std::string> keys = CompleteKeyList(section, adapters);
        // Empty means that the keys are not completely known, not that none is allowed; without
        // this line every key of such a section would be reported.
        if (keys.empty()) continue;
        // With "NumberThread" in [SERVERADAPTER], this adds the finding {SERVERADAPTER,
        // NumberThread}, while "numberthreads" passes.
        for (const std::string& key : List(config, section.c_str()))
            if (!key.empty() && !Contains(keys, key)) findings.push_back({section, key});
    }
    return findings;
}

namespace {

// The key must be empty: a misspelt switch inside a configured adapter's section also carries an
// address as its section, but it stays an unknown key for Report.
bool IsAddressSection(const ConfigTypoCheck::Finding& finding) {
    return finding.key.empty() && platform::ParseDottedIPv4(finding.section).has_value();
}

} // namespace

void ConfigTypoCheck::ReportLeftAdapterSections(CConfig& config, const std::vector<std::string>& adapters) {
    for (const Finding& finding : Find(config, adapters))
        if (IsAddressSection(finding))
            g_LogFile.AddLineText("Server.log",
                                  "Abschnitt [%.64s] in \"Ixta.ini\": die Adresse steht nicht in [SERVERADAPTER] "
                                  "ServerIp, seine Dienste starten nicht.",
                                  finding.section.c_str());
}

void ConfigTypoCheck::Report(CConfig& config, const std::vector<std::string>& adapters) {
    for (const Finding& finding : Find(config, adapters)) {
        // Left to ReportLeftAdapterSections, so a caller that wants these sections logged has to
        // call that as well.
        if (IsAddressSection(finding)) continue;
        if (finding.key.empty()) {
            g_LogFile.AddLineText("Server.log", "Unbekannter Abschnitt [%.256s] in \"Ixta.ini\": er wird nicht gelesen.",
                                  StrVisible(finding.section).c_str());
        } else {
            // A key may hold a control byte (an escape sequence the console would obey).
            std::string where = StrVisible(finding.key) + " in [" + StrVisible(finding.section) + "]";
            // The umlaut is written as one byte, and the escape ends there because the s behind it
            // is no hex digit.
            g_LogFile.AddLineText("Server.log", "Unbekannter Schl\xFCssel %.512s in \"Ixta.ini\": er wird nicht gelesen.",
                                  where.c_str());
        }
    }
}
