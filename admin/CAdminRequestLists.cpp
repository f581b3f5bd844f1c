// List tables and option lists of the list and edit pages.
#include "admin/AdminHome.h"
#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/CIdnaCodec.h"
#include "admin/ListRowTable.h"
#include "admin/NewsFileEditor.h"
#include "admin/RasPhonebook.h"
#include "foundation/CLanguage.h"
#include "foundation/FileLines.h"
#include "foundation/MailUserEntry.h"
#include "foundation/Pop3AccountEntry.h"
#include "foundation/RasConnectionEntry.h"
#include "foundation/RedirectEntry.h"
#include "foundation/SmtpServerEntry.h"
#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

// Upper bound on line length that ExpandTable hands to ReadFileLines for the rows of a data file.
constexpr uint32_t kMaxDataLine = 1023;
constexpr size_t kMaxValues = 21;

// One column's value: HTML ready for %s, and the raw text for %j and %u.
struct Column {
    // Fit for an element or a quoted attribute as it stands; FormatRow inserts it without further
    // escaping.
    std::string html;
    // Left unescaped, because %j and %u each apply an encoding of their own and would otherwise
    // encode the HTML entities.
    std::string raw;
};

// Text that comes from the configuration or a data file goes through here; Html takes only text
// that is markup already or has been escaped by its caller.
Column Plain(const std::string& text) { return {HtmlEscape(text), text}; }
Column Html(const std::string& html) { return {html, html}; }

// Item numbers in column specs count from 0. A number past the end yields the shared empty string,
// so a short entry compares as empty instead of reading out of bounds. The reference is valid only
// while items lives.
const std::string& ItemAt(const std::vector<std::string>& items, size_t n) {
    static const std::string kEmpty;
    return n < items.size() ? items[n] : kEmpty;
}

// A value inside a script string inside a double-quoted attribute: every
// byte that could end the string, the attribute or the URL is written as \xHH.
std::string ScriptString(const std::string& text) {
    std::string out;
    // The unsigned type keeps bytes above 0x7F positive: 0xE4 prints as \xe4, where a
    // sign-extended char would print eight digits. A script reads exactly two digits after \x, so
    // a following letter or digit is not swallowed.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_' || c == '@' || c == ' ') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string Unicode(std::string text) {
    CIdnaCodec().ToUnicode(text);
    return text;
}

// The row format with its placeholders filled in order; the format is ours,
// never the configuration's.
std::string FormatRow(const char* format, const std::vector<Column>& values, int rowNumber) {
    // Each placeholder takes the next column, even %i, which prints the row number and ignores the
    // column's value. A format "%i %s" therefore needs two columns, such as "+,0", for %s to show
    // item 0.
    std::string row;
    size_t next = 0;
    for (const char* p = format; *p; ++p) {
        // A percent sign at the very end is copied. There is no escape for a percent sign
        // elsewhere: a letter other than i, j or u, or a second percent sign, takes the column's
        // HTML.
        if (*p != '%' || !p[1]) {
            row += *p;
            continue;
        }
        const char kind = *++p;
        const Column empty;
        // Placeholders beyond the columns, or beyond kMaxValues, are filled with nothing, so a
        // format may hold more placeholders than its row has columns.
        const Column& value = next < values.size() && next < kMaxValues ? values[next] : empty;
        ++next;
        switch (kind) {
        case 'i': row += std::to_string(rowNumber); break;
        case 'j': row += ScriptString(value.raw); break;
        // The URL encoding comes first and the HTML escaping second, because the browser undoes
        // them in the opposite order when it reads the attribute.
        case 'u': row += HtmlEscape(UrlEncode(value.raw)); break;
        default: row += value.html; break;
        }
    }
    return row;
}

// Borrows the items and the key, so both must outlive the row being built. ExpandTable passes
// locals of the same loop step.
struct Entry {
    const std::vector<std::string>& items;
    const std::string* key; // null for a news data line
};

// Turns one column spec into its value. After an optional (P) for readable domain names or (U) for
// URL encoding come: + for the row number, @n for the row's callback, - for the key, n=v:t for a
// text under a condition, or n for an item. The tests run in this order, so a spec that begins
// with @ or - is never taken for a condition.
Column EvaluateColumn(std::string spec, const ListRow& row, const Entry& entry, int rowNumber) {
    const bool unicode = spec.size() >= 3 && StrEqualsNoCase(spec.substr(0, 3), "(P)");
    if (unicode) spec.erase(0, 3);
    const bool urlEncode = spec.size() >= 3 && StrEqualsNoCase(spec.substr(0, 3), "(U)");
    if (urlEncode) spec.erase(0, 3);
    Column column;
    if (spec == "+") {
        column = Plain(std::to_string(rowNumber));
    } else if (!spec.empty() && spec[0] == '@') {
        const int n = std::atoi(spec.c_str() + 1);
        // The callback's result counts as HTML and is not escaped here, so a callback has to
        // escape the stored text it embeds. A row without a callback shows an empty column.
        column = Html(row.callback ? row.callback(g_AdminConfig, n, entry.items, entry.key) : std::string());
        if (unicode) column.html = Unicode(column.html);
        return column;
    } else if (!spec.empty() && spec[0] == '-') {
        column = Plain(entry.key ? *entry.key : std::string());
    } else if (const size_t eq = spec.find('='); eq != std::string::npos) {
        const size_t colon = spec.find(':', eq);
        // For "2=1:Yes" the wanted value is "1" and the column shows "Yes" when item 2 equals it,
        // else nothing. Without a colon the column stays empty even on a match. The (P) and (U)
        // prefixes have no effect on this form.
        const std::string wanted = spec.substr(eq + 1, colon == std::string::npos ? std::string::npos : colon - eq - 1);
        const bool equal = ItemAt(entry.items, std::atoi(spec.c_str())) == wanted;
        column = Html(equal && colon != std::string::npos ? HtmlEscape(spec.substr(colon + 1)) : std::string());
        return column;
    } else {
        const size_t n = static_cast<size_t>(std::atoi(spec.c_str()));
        // A missing item becomes a non-breaking space so that its table cell is not empty. An item
        // that is present but empty stays empty.
        if (n >= entry.items.size()) return Html("&nbsp;");
        column = Plain(entry.items[n]);
    }
    // Only the visible text is decoded. The raw text keeps the stored form, so a link built with
    // %u or %j still names the entry as the configuration knows it. With (U), both texts are
    // encoded, and %u would encode such a column a second time.
    if (unicode) column = {HtmlEscape(Unicode(column.raw)), column.raw};
    else if (urlEncode) column = Plain(UrlEncode(column.raw));
    return column;
}

// Evaluates the columns in the order the row lists them, which is the order in which FormatRow
// hands them to the placeholders.
std::string BuildRow(const ListRow& row, const Entry& entry, int rowNumber) {
    std::vector<std::string> specs;
    SplitList(row.columns, ',', specs);
    std::vector<Column> values;
    for (const std::string& spec : specs) values.push_back(EvaluateColumn(spec, row, entry, rowNumber));
    return FormatRow(row.format, values, rowNumber);
}

// An empty filter shows every key, "!text" hides keys that contain the text, and "1" asks
// HasLinkedAccounts. Anything else is a prefix that the key must exceed: with "ab", the key "abc"
// is shown and "ab" itself is not.
bool KeyShown(const std::string& key, const std::string& filter) {
    if (filter.empty()) return true;
    if (filter[0] == '!') return key.find(filter.substr(1)) == std::string::npos;
    if (filter == "1") return HasLinkedAccounts(key);
    return key.size() > filter.size() && key.compare(0, filter.size(), filter) == 0;
}

// "!SECTION,Key": the folder named by that value.
std::string DataFolder(const std::string& source) {
    const size_t comma = source.find(',');
    if (comma == std::string::npos) return {};
    // Position 0 holds the exclamation mark, hence the start at 1 and the length comma - 1:
    // "!NEWSSERVER,NewsBaseDir" has its comma at 11 and gives the ten letters of NEWSSERVER.
    const std::string section = source.substr(1, comma - 1);
    const std::string key = source.substr(comma + 1);
    // The news folder is asked from NewsBaseDir instead of being read here; other folders must
    // have a non-empty value, or the table stays empty.
    if (section == "NEWSSERVER" && key == "NewsBaseDir") return NewsBaseDir(g_AdminConfig);
    std::string folder;
    if (!g_AdminConfig.GetValue(section, key, folder) || folder.empty()) return {};
    return AdminPath(folder);
}

// The map does the sorting: its keys are the addresses, so walking it yields the entries in
// address order. It holds one entry for each address, and keys whose entry lacks the first field
// are dropped beforehand.
std::vector<std::string> SortedByAddress(const std::vector<std::string>& keys) {
    std::vector<std::string> users;
    for (const std::string& key : keys)
        if (ReadEntry<MailUserEntry>(key).Has(1)) users.push_back(key);
    std::map<std::string, std::string> byAddress;
    CollectMailUsers(users, byAddress);
    std::vector<std::string> sorted;
    for (const auto& [address, key] : byAddress) sorted.push_back(key);
    return sorted;
}

std::string Text(int number, const char* fallback) { return CLanguage::GetText(number, fallback); }

} // namespace

// Finds the row description for this page and marker, then builds a row for each line of a data
// file or each key of a section. Without a page, or without a description for it, the marker is
// replaced by nothing.
void CAdminRequest::ExpandTable(const std::string& marker) {
    if (currentPage_.empty()) return;
    const ListRow* row = FindListRow(currentPage_, marker);
    if (!row) return;
    const std::string source = row->source;
    int rowNumber = 0;
    // A leading exclamation mark selects a data file. In that case row->filter is the file's name
    // inside the folder; for a section it is the key filter of KeyShown.
    if (!source.empty() && source[0] == '!') {
        const std::string folder = DataFolder(source);
        if (folder.empty()) return;
        // The first numbered table reads colon-separated lines, the other tables blank-separated
        // ones. With a blank, the line "x y z" gives column "1" the value y.
        const char delimiter = StrEqualsNoCase(marker, "<!--tabel1-->") ? ':' : ' ';
        std::string rows;
        ReadFileLines(folder + "/" + row->filter, kMaxDataLine, [&](const std::string& line) {
            // Empty lines and comment lines return before the counter is raised, so the row
            // numbers shown have no gaps.
            if (line.empty() || line[0] == ';' || line[0] == '#' || line.rfind("//", 0) == 0) return;
            std::vector<std::string> fields;
            SplitList(line, delimiter, fields);
            rows += BuildRow(*row, {fields, nullptr}, ++rowNumber);
        });
        Write(rows);
        return;
    }
    // With "@Item" the edited item is itself the name of the section whose keys are listed.
    const std::string section = source == "@Item" ? item_ : source;
    std::vector<std::string> keys = SectionKeys(section);
    if (GetParam("sort") == "A") keys = SortedByAddress(keys);
    for (const std::string& key : keys) {
        if (!KeyShown(key, row->filter)) continue;
        std::string value;
        // Filtered and unreadable keys are passed over before the counter moves, as with the lines
        // of a file.
        if (!g_AdminConfig.GetValue(section, key, value)) continue;
        std::vector<std::string> items;
        CConfig::SplitConfigList(value, items);
        Write(BuildRow(*row, {items, &key}, ++rowNumber));
    }
}

// The option lists of the edit pages, by the name a template gives.
const CAdminRequest::OptionList CAdminRequest::kOptionLists[] = {
    {"EnumRasEntries", &CAdminRequest::RasEntryOptions},
    {"EMAILUSER", &CAdminRequest::MailUserOptions},
    {"ACTION", &CAdminRequest::RedirectActionOptions},
    {"DELETEDAYS", &CAdminRequest::DeleteDaysOptions},
    {"$DELETEDAYS", &CAdminRequest::DeleteDaysOptions},
    {"AUTH", &CAdminRequest::SmtpAuthOptions},
    {"$AUTH", &CAdminRequest::SmtpAuthOptions},
    {"Auth-POP3", &CAdminRequest::Pop3AuthOptions},
    {"POPSERVER", &CAdminRequest::PopServerOptions},
    {"SMTPSERVER", &CAdminRequest::SmtpServerOptions},
    {"SERVERIPS", &CAdminRequest::ServerIpOptions},
};

// The list is chosen by exact, case-sensitive name, and the name is handed to the builder so that
// one builder can serve both "AUTH" and "$AUTH". An unknown name writes nothing.
void CAdminRequest::ExpandOption(const std::string& requested) {
    std::string name = requested;
    // The prefix is only removed: the builders decode the domain names in their labels themselves.
    if (StrStartsWithNoCase(name, "(P)")) name.erase(0, 3);
    std::string options;
    for (const OptionList& list : kOptionLists) {
        if (name == list.name) {
            options = (this->*list.build)(name);
            break;
        }
    }
    Write(options);
}

std::string CAdminRequest::RasEntryOptions(const std::string&) {
    std::vector<std::string> entries;
    if (!ListRasPhonebookEntries(entries))
        return OptionHtml("Fehler beim Listen", true, Text(2103, "Fehler beim Listen"));
    std::string options;
    const std::string current = ReadEntry<RasConnectionEntry>(item_).entryName;
    // If the stored connection is missing or no longer in the phonebook, a prompt is selected.
    // Otherwise a browser would show the first connection as if it had been chosen.
    if (current.empty() || std::find(entries.begin(), entries.end(), current) == entries.end())
        options += OptionHtml("DF\xDC-Verbindung w\xE4hlen", true, Text(2102, "DF\xDC-Verbindung w\xE4hlen"));
    for (const std::string& entry : entries) options += OptionHtml(entry, entry == current, entry);
    return options;
}

std::string CAdminRequest::MailUserOptions(const std::string&) {
    std::string options;
    std::string compared = item_;
    // On the alias page the item is the alias, and the address to preselect is the value stored
    // under it. Elsewhere the item itself is compared.
    if (currentPage_ == "admin/email_alias_edit") g_AdminConfig.GetValue("MAILALIAS", item_, compared);
    if (item_.empty()) options += OptionHtml("", false, Text(2117, "Bitte Ausw\xE4hlen"));
    for (const std::string& key : SectionKeys(MailUserEntry::kSection)) {
        const std::string address = ReadEntry<MailUserEntry>(key).address;
        // The option's value is the stored address; only the label is decoded, so a save returns
        // the form the configuration holds.
        options += OptionHtml(address, address == compared, Unicode(address));
    }
    return options;
}

std::string CAdminRequest::RedirectActionOptions(const std::string&) {
    const std::string value = EntryValue(RedirectEntry::kSection, item_);
    const RedirectEntry forward = RedirectEntry::Parse(value);
    // A lone target, stored before the switch existed, is compared whole.
    const std::string compared = forward.Has(2) ? forward.copy : value;
    // A lone target equals neither "0" nor "1", so neither option is marked and the browser shows
    // the first one, moving.
    return OptionHtml("0", compared == "0", Text(2118, "Verschieben")) +
           OptionHtml("1", compared == "1", Text(2111, "Kopie"));
}

// "DELETEDAYS" for the entry being edited, "$DELETEDAYS" for the user's own account.
std::string CAdminRequest::DeleteDaysOptions(const std::string& name) {
    const Pop3AccountEntry account =
        ReadEntry<Pop3AccountEntry>(name == "DELETEDAYS" ? item_ : UserPop3AccountKey(item_));
    // An account without this field counts as -1, which preselects immediate deletion.
    const int compared = account.Has(4) ? std::atoi(account.keepDays.c_str()) : -1;
    std::string options = OptionHtml("-1", compared == -1, Text(2112, "Sofort")) +
                          OptionHtml("0", compared == 0, Text(2113, "Nie"));
    for (int days = 1; days <= 31; ++days) {
        // One day is worded as 24 hours while the option's value stays 1. With the fallback texts,
        // 1 reads "Nach 24 Std." and 2 reads "Nach 2 Tagen".
        const std::string text = Text(2114, "Nach") + " " + std::to_string(days == 1 ? 24 : days) + " " +
                                 (days == 1 ? Text(2123, "Std.") : Text(2132, "Tagen"));
        options += OptionHtml(std::to_string(days), compared == days, text);
    }
    return options;
}

// "AUTH" for the entry being edited, "$AUTH" for the user's own account.
std::string CAdminRequest::SmtpAuthOptions(const std::string& name) {
    const SmtpServerEntry server = ReadEntry<SmtpServerEntry>(name == "AUTH" ? item_ : UserSmtpAccountKey(item_));
    // A server entry too short to hold a mode is shown as using no authentication.
    const std::string compared = server.Has(3) ? server.mode : "0";
    return OptionHtml("0", compared == "0", Text(2104, "Keine")) +
           OptionHtml("1", compared == "1", Text(2105, "Pop vor Smtp")) +
           OptionHtml("2", compared == "2", Text(2115, "Username/Passwort"));
}

std::string CAdminRequest::Pop3AuthOptions(const std::string&) {
    const Pop3AccountEntry account = ReadEntry<Pop3AccountEntry>(item_);
    const std::string compared = account.Has(9) ? account.popAuth : "0";
    return OptionHtml("0", compared == "0", "Standard") + OptionHtml("1", compared == "1", "APOP MD5 (RFC 1734)") +
           OptionHtml("2", compared == "2", "AUTH CRAM-MD5 (RFC 2095)");
}

std::string CAdminRequest::PopServerOptions(const std::string&) {
    std::string options;
    const SmtpServerEntry server = ReadEntry<SmtpServerEntry>(item_);
    // The POP3 account counts only in mode "1", POP before SMTP. In other modes nothing is
    // preselected.
    const std::string compared = server.Has(3) && server.mode == "1" ? server.pop3Account : std::string();
    for (const std::string& key : SectionKeys(Pop3AccountEntry::kSection)) {
        const Pop3AccountEntry account = ReadEntry<Pop3AccountEntry>(key);
        if (!account.Has(2)) continue;
        options += OptionHtml(key, !compared.empty() && key == compared, Unicode(account.host) + " / " + account.user);
    }
    return options;
}

std::string CAdminRequest::SmtpServerOptions(const std::string&) {
    const MailUserEntry user = ReadEntry<MailUserEntry>(item_);
    const std::string compared = user.Has(4) ? user.smtpServer : std::string();
    std::string options = OptionHtml("", compared.empty(), Text(2116, "Lokaler Benutzer"));
    for (const std::string& key : SectionKeys(SmtpServerEntry::kSection)) {
        const SmtpServerEntry server = ReadEntry<SmtpServerEntry>(key);
        if (!server.Has(2)) continue;
        std::string text = Unicode(server.host);
        // The label names the login that the mode uses: host, POP3 host and POP3 user for mode
        // "1", host and user for mode "2", the host alone otherwise. A linked POP3 account that
        // cannot be read leaves just the host.
        if (server.mode == "1") {
            const Pop3AccountEntry pop3 = ReadEntry<Pop3AccountEntry>(server.pop3Account);
            if (pop3.Has(1)) text += " / " + Unicode(pop3.host) + " / " + pop3.user;
        } else if (server.mode == "2") {
            text += " / " + server.user;
        }
        options += OptionHtml(key, !compared.empty() && key == compared, text);
    }
    return options;
}

// The server's own addresses; the first is chosen when none is, and the
// page's later lookups follow the choice.
std::string CAdminRequest::ServerIpOptions(const std::string&) {
    std::string options;
    std::string compared = GetParam("edit");
    if (compared.empty()) compared = GetParam("Item");
    bool first = true;
    for (const std::string& address : EntryItems("SERVERADAPTER", "ServerIp")) {
        // The loopback and wildcard addresses are not offered and do not use up the role of the
        // first address.
        if (address == "127.0.0.1" || address == "0.0.0.0") continue;
        if (compared.empty() && first) {
            compared = address;
            ReplaceParam("Item", address);
        }
        first = false;
        options += OptionHtml(address, address == compared, address);
    }
    // Assigned even when the request named an address that is not in the list; with no address at
    // all, item_ becomes empty.
    item_ = compared;
    return options;
}
