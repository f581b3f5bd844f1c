#include "admin/FieldChecks.h"

#include "admin/AdminHome.h"
#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/PageLabels.h"
#include "admin/PasswordRules.h"
#include "foundation/DhcpLeaseTimes.h"
#include "foundation/FtpUserEntry.h"
#include "foundation/GatewayLineEntry.h"
#include "foundation/ServiceKinds.h"
#include "foundation/ServicePorts.h"
#include "foundation/SettingValues.h"
#include "foundation/StringHelpers.h"
#include "foundation/TimeOfDay.h"
#include "platform/HostNames.h"
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace {

constexpr size_t kShownLength = 80;

// Cut after control bytes are made visible: each one grows to four characters.
std::string Quoted(const std::string& value) {
    const std::string shown = StrVisible(std::string_view(value).substr(0, kShownLength + 1));
    return "\"" + (shown.size() > kShownLength ? shown.substr(0, kShownLength) + "..." : shown) + "\"";
}

std::string Trimmed(std::string text) { return StrTrim(text); }

// The items of a comma list, each trimmed; an empty one is refused like any
// other that is no address or name.
std::vector<std::string> ListItems(const std::string& list) {
    std::vector<std::string> items;
    StrSplit(list, items, ",", true);
    return items;
}

bool IsAddress(const std::string& text) { return platform::ParseDottedIPv4(text).has_value(); }

// Labels of letters, digits, '-' and '_' (and non-ASCII letters, which the
// page turns into their ASCII form), separated by dots. Digits and dots
// alone must make an address: "256.1.1.1" is no name.
bool IsHost(const std::string& text) {
    if (text.find_first_not_of("0123456789.") == std::string::npos) return IsAddress(text);
    if (text.size() > 253) return false;
    std::vector<std::string> labels;
    StrSplit(text, labels, ".");
    for (const std::string& label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const auto byte = static_cast<unsigned char>(c);
            if (!std::isalnum(byte) && c != '-' && c != '_' && byte < 0x80) return false;
        }
    }
    return true;
}

bool IsHostAndPort(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return IsHost(text);
    return IsHost(text.substr(0, colon)) && ParsePortNumber(text.substr(colon + 1)).has_value();
}

bool IsMailAddress(const std::string& text) {
    const size_t at = text.find('@');
    if (at == 0 || at == std::string::npos || text.find('@', at + 1) != std::string::npos) return false;
    const std::string local = text.substr(0, at);
    return local.find_first_of(" \t,;:<>()[]\"\\") == std::string::npos && !HasControlByte(local) &&
           IsHost(text.substr(at + 1));
}

// Only digits (or nothing).
bool IsDigits(const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos; }

bool IsPortList(const std::string& text) {
    for (const std::string& item : ListItems(text)) {
        const size_t dash = item.find('-');
        const auto first = ParsePortNumber(item.substr(0, dash));
        const auto last = dash == std::string::npos ? first : ParsePortNumber(item.substr(dash + 1));
        if (!first || !last || *last < *first) return false;
    }
    return true;
}

// Digits, optionally a dot and more digits: "0.5", "2", ".5".
bool IsDecimalIn(const std::string& text, int64_t min, int64_t max) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (!IsDigits(whole) || !IsDigits(fraction) || (whole.empty() && fraction.empty())) return false;
    const auto number = ParseNumberIn(whole.empty() ? "0" : whole, min, max);
    return number && (fraction.find_first_not_of('0') == std::string::npos || *number < max);
}

// The parts of a DHCP range item: its type, its first text and its address
// (the last address of a range).
struct DhcpItem {
    std::string type;
    std::string first;
    std::string address;
};

std::optional<DhcpItem> SplitDhcpItem(const std::string& item) {
    std::vector<std::string> parts;
    StrSplit(item, parts, "|", true);
    if (parts.size() != 3) return std::nullopt;
    return DhcpItem{parts[0], parts[1], parts[2]};
}

uint32_t HostOrder(const std::string& address) { return ntohl(platform::ParseDottedIPv4(address).value_or(0)); }

bool IsDhcpRangeItem(const std::string& text) {
    const auto item = SplitDhcpItem(text);
    if (!item || !IsAddress(item->address)) return false;
    if (item->type == "1") return IsAddress(item->first);
    return (item->type == "2" || item->type == "3") && !item->first.empty();
}

bool Listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Empty when `taken`, else that the value is not `what` it must be.
std::string Fault(const std::string& value, bool taken, const std::string& what) {
    return taken ? std::string() : Quoted(value) + " ist " + what + ".";
}

// The fault of the first item of a comma list that is not `what` it must be.
std::string ListFault(const std::string& list, bool (*taken)(const std::string&), const std::string& what) {
    for (const std::string& item : ListItems(list))
        if (!taken(item)) return Fault(item, false, what);
    return {};
}

// The first item that is no range item, or a range whose first address lies
// above its last (the server would hand out none of it).
std::string DhcpRangeFault(const std::string& list) {
    for (const std::string& text : ListItems(list)) {
        if (!IsDhcpRangeItem(text))
            return Fault(text, false,
                         "kein Eintrag 1|erste Adresse|letzte Adresse, 2|Rechnername|Adresse oder "
                         "3|Hardware-Adresse|Adresse");
        const DhcpItem item = *SplitDhcpItem(text);
        if (item.type == "1" && HostOrder(item.first) > HostOrder(item.address))
            return Quoted(text) + ": die erste Adresse liegt \xFC" "ber der letzten.";
    }
    return {};
}

// Why a text can't be the name of a key or section; empty when it can (an
// empty field and a control byte are judged for every field).
std::string NameFault(const std::string& value) {
    switch (FlawOfName(value)) {
    case NameFlaw::Delimiter: return Quoted(value) + " darf kein '=', '[' oder ']' enthalten.";
    case NameFlaw::CommentStart:
        return Quoted(value) + " darf nicht mit ';' oder '#' beginnen: die Zeile w\xE4re ein Kommentar.";
    default: return {};
    }
}

std::string Range(int64_t min, int64_t max) { return " von " + std::to_string(min) + " bis " + std::to_string(max); }

// Text areas ("S" and digits) keep their lines, as do the fields of a row
// that encodes or strips line breaks; no other field may hold one.
bool IsTextArea(const std::string& name) {
    return name.size() > 1 && name[0] == 'S' && name.find_first_not_of("0123456789", 1) == std::string::npos;
}

bool HasRefusedControlByte(const std::string& value, bool linesTaken) {
    if (!linesTaken) return HasControlByte(value);
    std::string rest = value;
    std::erase_if(rest, [](char c) { return c == '\r' || c == '\n'; });
    return HasControlByte(rest);
}

// What the form's rows make of its fields.
struct FormFields {
    std::set<std::string> naming;     // a value is the name of a key or section
    std::set<std::string> multiLine;  // line breaks are encoded or stripped
};

FormFields FieldsOf(const std::string& form) {
    FormFields fields;
    for (const FieldRow& row : GetAdminTables().fields) {
        if (!StrEqualsNoCase(row.form, form)) continue;
        for (const char* reference : {row.section, row.key}) {
            if (reference[0] == '!') fields.naming.insert(reference + 1);
            if (reference[0] == '@') fields.naming.insert({"org", "orgPop3", "orgSmtp"});
        }
        if (!(row.flags & (kEncodeLineBreaks | kStripBlanksAndLineBreaks))) continue;
        std::vector<std::string> references;
        SplitList(row.fieldReferences, ',', references);
        for (const std::string& reference : references) fields.multiLine.insert(ParseFieldReference(reference).name);
    }
    return fields;
}

// The DHCP page offers neither 127.0.0.1 nor 0.0.0.0: neither has a network
// of its own to give addresses in.
std::string NoAdapterText() {
    return "Der Server hat keine Adresse, f\xFCr die dies gilt: 0.0.0.0 und 127.0.0.1 geben keine Adressen aus. "
           "Tragen Sie auf der Seite \"IP-Adressen\" die Adresse dieses Rechners im Netz seiner Clients ein.";
}

// Each field once, with its first problem.
void AddFault(std::vector<FieldFault>& faults, FieldFault fault) {
    const bool known =
        std::any_of(faults.begin(), faults.end(), [&](const FieldFault& f) { return f.field == fault.field; });
    if (!known && !fault.field.empty() && !fault.problem.empty()) faults.push_back(std::move(fault));
}

void AddFault(std::vector<FieldFault>& faults, const std::string& field, const std::string& problem) {
    AddFault(faults, {field, problem, {}, {}, {}});
}

} // namespace

std::string ValueFault(const FieldCheckRow& row, const std::string& posted) {
    const std::string value = Trimmed(posted);
    // An empty password is as short as a password gets.
    const bool password = row.kind == FieldKind::Password || row.kind == FieldKind::FtpPassword;
    if (value.empty() && !password) return row.required ? "Das Feld darf nicht leer sein." : "";
    const std::string address = "keine IPv4-Adresse (vier Zahlen von 0 bis 255 mit Punkten, etwa 192.168.0.1)";
    const std::string host = "weder ein Rechnername noch eine IPv4-Adresse";
    switch (row.kind) {
    case FieldKind::Number:
        return Fault(value, ParseNumberIn(value, row.min, row.max).has_value(),
                     "keine ganze Zahl" + Range(row.min, row.max));
    case FieldKind::Port: return Fault(value, ParsePortNumber(value).has_value(), "keine Portnummer von 1 bis 65535");
    case FieldKind::Decimal:
        return Fault(value, IsDecimalIn(value, row.min, row.max), "keine Zahl" + Range(row.min, row.max));
    case FieldKind::Address: return Fault(value, IsAddress(value), address);
    case FieldKind::AddressList: return ListFault(value, IsAddress, address);
    case FieldKind::Host: return Fault(value, IsHost(value), host);
    case FieldKind::HostList: return ListFault(value, IsHost, host);
    case FieldKind::HostAndPort:
        return Fault(value, IsHostAndPort(value), host + ", wahlweise mit :Port (1 bis 65535)");
    case FieldKind::Name: return NameFault(value);
    case FieldKind::MailAddress: return Fault(value, IsMailAddress(value), "keine Mail-Adresse (Name@Domain)");
    case FieldKind::TimeOfDay: return Fault(value, TimeOfDay::IsWellFormed(value), "keine Uhrzeit von 0:00 bis 23:59");
    case FieldKind::PortList:
        return Fault(value, IsPortList(value), "keine Liste von Ports und Bereichen (etwa 50000-50019,50100)");
    case FieldKind::Adapter:
        return Fault(value, Listed(EntryItems("SERVERADAPTER", "ServerIp"), value), "keine der Adressen des Servers");
    case FieldKind::VirtualHost: return Fault(value, Listed(SectionKeys("HTTPHOST"), value), "kein virtueller Host");
    case FieldKind::Folder:
        return Fault(value, AdminFolderExists(value),
                     "kein vorhandener Ordner; anzugeben vom Programmordner aus (etwa www/team) oder mit "
                     "vollem Pfad (etwa /srv/ixta/www/team)");
    case FieldKind::DhcpRange: return DhcpRangeFault(value);
    case FieldKind::Password: return PasswordFault(value, row.form);
    case FieldKind::FtpPassword: return value == FtpUserEntry::kAnyPassword ? "" : PasswordFault(value, row.form);
    case FieldKind::WeekendDays:
        return Fault(value, value.find_first_not_of("124") == std::string::npos,
                     "keine Wahl der Wochenendtage (die Ziffern 1 Freitag, 2 Samstag, 4 Sonntag, etwa 24)");
    }
    return {};
}

namespace {

// The row of a form that stores a key (in the section named, or in any).
const FieldRow* RowStoring(const std::string& form, const char* key, const char* section = nullptr) {
    for (const FieldRow& row : GetAdminTables().fields)
        if (StrEqualsNoCase(row.form, form) && StrEqualsNoCase(row.key, key) &&
            (!section || StrEqualsNoCase(row.section, section)))
            return &row;
    return nullptr;
}

// The mask of the network an adapter address lies on: the one the form
// hands the DHCP clients, else that of the interface carrying the address.
std::optional<uint32_t> AdapterMask(const std::string& adapter, const std::string& formMask) {
    if (!formMask.empty()) return platform::ParseDottedIPv4(formMask);
    const auto address = platform::ParseDottedIPv4(adapter);
    if (!address) return std::nullopt;
    for (const platform::InterfaceAddress& item : platform::ListInterfaceAddresses())
        if (item.address == *address) return item.netmask;
    return std::nullopt;
}

// The addresses a DHCP range item hands out: both ends of a range, or the fixed one.
std::vector<std::string> HandedOut(const DhcpItem& item) {
    if (item.type == "1") return {item.first, item.address};
    return {item.address};
}

// The posted field that stores (section, key) as it stands on this form; empty when none.
std::string FormField(const std::string& form, const std::string& section, const std::string& key) {
    if (section.empty()) return {};
    const FieldRow* row = RowStoring(form, key.c_str(), section.c_str());
    return row ? ParseFieldReference(row->fieldReferences).name : std::string();
}

// The switch page writes SmtpServer and SmtpsServer from the POP3 boxes.
std::string SwitchField(const std::string& address, const char* key) {
    const std::string_view name = key;
    const char* posted = name == "SmtpServer" ? "PopServer" : name == "SmtpsServer" ? "PopsServer" : key;
    return address + "/" + posted;
}

bool IsSwitchPage(const std::string& form) { return StrEqualsNoCase(form, "admin/ipbinding"); }

// A form that stores one gateway entry from its fields under a key it makes:
// the entry posted stands for the one it edits ("org"), or is added.
struct PostedGateway {
    const FieldRow* row = nullptr;
    std::string key;
    std::vector<std::string> fields; // the entry's items, the local port first

    PostedGateway(const CAdminRequest& request, const std::string& form) {
        for (const FieldRow& candidate : GetAdminTables().fields)
            if (StrEqualsNoCase(candidate.form, form) && candidate.key[0] == '@' &&
                (StrEqualsNoCase(candidate.section, GatewayLineEntry::kTcpSection) ||
                 StrEqualsNoCase(candidate.section, GatewayLineEntry::kUdpSection)))
                row = &candidate;
        if (!row) return;
        std::vector<std::string> references;
        SplitList(row->fieldReferences, ',', references);
        for (const std::string& reference : references) fields.push_back(ParseFieldReference(reference).name);
        key = request.GetParam("org");
        if (key.empty()) key = "(neu)";
    }
    bool InSection(const std::string& section) const { return row && StrEqualsNoCase(section, row->section); }
    bool Is(const std::string& section, const std::string& entryKey) const {
        return InSection(section) && entryKey == key;
    }
    // The entry as the form stores it: its fields joined with commas.
    std::string Value(const CAdminRequest& request) const {
        std::string value;
        for (const std::string& field : fields) value += (value.empty() ? "" : ",") + Trimmed(request.GetParam(field));
        return value;
    }
    std::string PortField() const { return fields.empty() ? std::string() : fields.front(); }
};

// The stored settings with what the form posts over them.
PortSettings PostedPortSettings(const CAdminRequest& request, const std::string& form, const PostedGateway& gateway) {
    const bool switchPage = IsSwitchPage(form);
    PortSettings stored = StoredPortSettings(g_AdminConfig);
    return {[&request, &form, &gateway, stored](const std::string& section, const std::string& key) {
                if (gateway.Is(section, key)) return gateway.Value(request);
                const std::string field = FormField(form, section, key);
                return field.empty() ? stored.value(section, key) : Trimmed(request.GetParam(field));
            },
            [&gateway, stored](const std::string& section) {
                std::vector<std::string> keys = stored.keys(section);
                if (gateway.InSection(section) && !Listed(keys, gateway.key))
                    keys.push_back(gateway.key);
                return keys;
            },
            [&request, switchPage, stored, shown = ServiceSwitchAddresses()](const std::string& address, const char* key) {
                if (switchPage && Listed(shown, address))
                    return StrEqualsNoCase(request.GetParam(SwitchField(address, key)), "ON");
                return stored.switchedOn(address, key);
            }};
}

// The field a form has for one side of a clash; empty when none. The switch
// page has boxes for the addresses it shows; the administration services
// on loopback run without one.
std::string ClashField(const std::string& form, const PostedGateway& gateway, const PortUse& use) {
    if (IsSwitchPage(form)) {
        const bool shown = Listed(ServiceSwitchAddresses(), use.place.adapter);
        return use.place.switched && shown ? SwitchField(use.place.adapter, use.kind->switchKey) : std::string();
    }
    if (gateway.Is(use.section, use.key)) return gateway.PortField();
    return FormField(form, use.section, use.key);
}

// What the pages call the setting of one side of a clash, for a page that
// has no field for it: the label of the page that stores it, the switch's
// row for a fixed port, or, where no page shows it, the setting itself.
std::string UseLabel(const PortUse& use) {
    for (const FormRow& row : GetAdminTables().forms) {
        const std::string field = FormField(row.form, use.section, use.key);
        if (field.empty()) continue;
        if (std::string label = FieldLabelOnPage(row.form, field); !label.empty()) return label;
    }
    const std::string where = " (" + std::string(TransportName(use.transport)) + "-Port " + std::to_string(use.port);
    for (const FieldRow& row : GetAdminTables().fields) {
        if (row.key[0] != '@' || !StrEqualsNoCase(row.section, use.section)) continue;
        if (std::string title = PageTitle(row.form); !title.empty()) return title + HtmlEscape(where + ")");
    }
    if (use.section.empty())
        if (std::string label = SwitchLabel(use.kind->switchKey); !label.empty()) return label + HtmlEscape(where + ")");
    // No page sets the debug relay: it is named for what it is, with the setting to look for in "Ixta.ini".
    if (use.kind == &ServiceKinds::DebugBridge())
        return HtmlEscape("Debug-Relais" + where + ", in \"Ixta.ini\" " + use.Setting() + ")");
    return HtmlEscape(use.Setting());
}

// One side of a clash named on the form's page, the other as its field, its label or its setting.
FieldFault ClashFault(const std::string& field, const std::string& problem, const std::string& otherField,
                      const PortUse& other) {
    return {field, problem, otherField, otherField.empty() ? UseLabel(other) : std::string(), other.Setting()};
}

// Said beside the field of the side `own`: where that side listens, and, for
// a side on one address, that the other takes the port there through 0.0.0.0.
std::string ClashProblem(const PortClash& clash, const PortUse& own, const PortUse& other) {
    const std::string port = "Port " + std::to_string(own.port) + " auf ";
    if (own.place.address == other.place.address || own.place.address == "0.0.0.0")
        return port + clash.address + " nimmt auch";
    return port + own.place.address + " nimmt \xFC" "ber " + other.place.address + " (jede Adresse) auch";
}

} // namespace

std::vector<FieldFault> PortClashFaults(const CAdminRequest& request, const std::string& form) {
    const PostedGateway gateway(request, form);
    std::vector<FieldFault> faults;
    for (const PortClash& clash : FindPortClashes(PostedPortSettings(request, form, gateway))) {
        // A gateway form's own check refuses a second entry of its section on one port.
        if (gateway.InSection(clash.first.section) && gateway.InSection(clash.second.section) &&
            clash.first.key != clash.second.key)
            continue;
        const std::string first = ClashField(form, gateway, clash.first);
        const std::string second = ClashField(form, gateway, clash.second);
        if (!first.empty())
            AddFault(faults, ClashFault(first, ClashProblem(clash, clash.first, clash.second), second, clash.second));
        if (!second.empty())
            AddFault(faults, ClashFault(second, ClashProblem(clash, clash.second, clash.first), first, clash.first));
    }
    return faults;
}

std::vector<FieldFault> DhcpNetworkFaults(const CAdminRequest& request, const std::string& form) {
    const FieldRow* rangeRow = RowStoring(form, "DHCPRange");
    // The adapter is the section the form writes.
    if (!rangeRow || rangeRow->section[0] != '!') return {};
    const std::string adapter = Trimmed(request.GetParam(rangeRow->section + 1));
    const FieldRow* maskRow = RowStoring(form, "DHCPSubnetmask");
    const std::string maskText =
        maskRow ? Trimmed(request.GetParam(ParseFieldReference(maskRow->fieldReferences).name)) : std::string();
    const auto mask = AdapterMask(adapter, maskText);
    const auto own = platform::ParseDottedIPv4(adapter);
    if (!mask || !own) return {};
    const std::string field = ParseFieldReference(rangeRow->fieldReferences).name;
    for (const std::string& text : ListItems(request.GetParam(field))) {
        const auto item = SplitDhcpItem(text);
        if (!item) continue;
        for (const std::string& address : HandedOut(*item)) {
            const auto handed = platform::ParseDottedIPv4(address);
            if (!handed || (*handed & *mask) == (*own & *mask)) continue;
            return {{field,
                     Quoted(text) + ": " + address + " liegt nicht im Netz von " + adapter + " (Maske " +
                         platform::FormatIPv4(*mask) + ").",
                     {},
                     {},
                     {}}};
        }
    }
    return {};
}

std::vector<FieldFault> DhcpLeaseTimeFaults(const CAdminRequest& request, const std::string& form) {
    const FieldRow* leaseRow = RowStoring(form, "DHCPLeaseTime");
    const FieldRow* maxRow = RowStoring(form, "DHCPMaxLeaseTime");
    if (!leaseRow || !maxRow) return {};
    const std::string leaseField = ParseFieldReference(leaseRow->fieldReferences).name;
    const std::string maxField = ParseFieldReference(maxRow->fieldReferences).name;
    const int64_t lease = ParseWholeNumber(request.GetParam(leaseField)).value_or(0);
    const int64_t highest = ParseWholeNumber(request.GetParam(maxField)).value_or(0);
    if (!DhcpLeaseTimes::MaxBelowLease(lease, highest)) return {};
    const std::string leaseText = std::to_string(DhcpLeaseTimes::LeaseTime(lease)) + " Sekunden" +
                                  (lease < 1 ? " (der Standard bei leerem Feld)" : "");
    const std::string highestText = std::to_string(highest) + " Sekunden";
    const std::string effect = "; der DHCP-Server n\xE4hme die Leasezeit als h\xF6" "chste.";
    // At both fields: ixta-ini names the fault at whichever of the two keys it sets.
    return {{leaseField, leaseText + " liegen \xFC" "ber der h\xF6" "chsten Leasezeit von " + highestText + effect, {},
             {}, {}},
            {maxField, highestText + " liegen unter der Leasezeit von " + leaseText + effect, {}, {}, {}}};
}

std::vector<std::string> StoredPortClashes(const std::string& section, const std::string& key) {
    std::vector<std::string> found;
    const auto names = [&](const PortUse& use) {
        return (StrEqualsNoCase(use.section, section) && StrEqualsNoCase(use.key, key)) ||
               (use.place.switched && StrEqualsNoCase(use.place.adapter, section) &&
                StrEqualsNoCase(use.kind->switchKey, key));
    };
    for (const PortClash& clash : FindPortClashes(StoredPortSettings(g_AdminConfig))) {
        const PortUse* own = names(clash.first) ? &clash.first : names(clash.second) ? &clash.second : nullptr;
        if (!own) continue;
        const PortUse& other = own == &clash.first ? clash.second : clash.first;
        found.push_back(ClashProblem(clash, *own, other) + " " + other.Setting());
    }
    return found;
}

std::vector<FieldFault> FindFieldFaults(const CAdminRequest& request, const std::string& form) {
    std::vector<FieldFault> faults;
    const FormFields fields = FieldsOf(form);
    for (const auto& [name, value] : request.Params())
        if (HasRefusedControlByte(value, IsTextArea(name) || fields.multiLine.count(name)))
            AddFault(faults, name, "Der Wert enth\xE4lt ein Steuerzeichen.");
    for (const std::string& name : fields.naming) {
        const std::string value = Trimmed(request.GetParam(name));
        if (!value.empty()) AddFault(faults, name, NameFault(value));
    }
    for (const FieldCheckRow& row : GetAdminTables().checks) {
        if (!StrEqualsNoCase(row.form, form)) continue;
        std::vector<std::string> references;
        SplitList(row.fields, ',', references);
        for (const std::string& reference : references) {
            const FieldReference field = ParseFieldReference(reference);
            if (field.conditional && request.GetParam(field.conditionName) != field.conditionValue) continue;
            bool posted = false;
            const std::string& value = request.GetParam(field.name, &posted);
            // A field the form did not post changes nothing, but for the
            // adapter a page's settings belong to: without one, nothing
            // would be stored.
            if (posted)
                AddFault(faults, field.name, ValueFault(row, value));
            else if (row.kind == FieldKind::Adapter && row.required)
                AddFault(faults, field.name, NoAdapterText());
        }
    }
    // Checks between fields only count once each field is right on its own.
    if (faults.empty()) faults = DhcpNetworkFaults(request, form);
    if (faults.empty()) faults = DhcpLeaseTimeFaults(request, form);
    if (faults.empty()) faults = PortClashFaults(request, form);
    if (faults.empty()) faults = MasterProxyFaults(request, form);
    return faults;
}

std::vector<FieldFault> MasterProxyFaults(const CAdminRequest& request, const std::string& form) {
    if (!StrEqualsNoCase(form, "admin/proxy") || request.GetParam("C1") != "ON") return {};
    std::string stored;
    g_AdminConfig.GetValue("PROXYSERVER", "MasterProxy", stored);
    std::vector<std::string> items;
    CConfig::SplitConfigList(stored, items);
    if (!items.empty() && !Trimmed(items[0]).empty()) return {};
    // Ticked without a name, the proxy would go direct without a word.
    return {{"C1", "Es ist kein Master-Proxy eingetragen: Name und Port stehen auf der Seite "
                   "\"DF\xDC-Verbindungen\".", "", "", ""}};
}
