// The page template renderer: a template below "admin/" is sent with its
// markers replaced by values of the configuration, the request and a few
// files. Everything that does not come from the template itself is
// HTML-escaped, and items that the page's form stores as passwords are shown
// as twenty '*'.
#include "admin/AdminHome.h"
#include "admin/AdminLists.h"
#include "admin/AdminPageTables.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/CIdnaCodec.h"
#include "admin/NewsFileEditor.h"
#include "admin/PageLabels.h"
#include "admin/PasswordRules.h"
#include "foundation/CMultiSearch.h"
#include "foundation/FileLines.h"
#include "foundation/MailUserEntry.h"
#include "foundation/ServicePorts.h"
#include "foundation/SettingDefaults.h"
#include "foundation/StartOnlySettings.h"
#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"
#include "platform/FileSystem.h"
#include "platform/PathLookup.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// The values index kMarkers, so both lists must keep the same order. The markers from kChecked to
// kNextStart have to stay together, because TakesArgument tests that range. A new marker also
// needs a case in RunMarker; kValue has none, since RenderTemplate handles it itself.
enum Marker : size_t {
    kValue, kChecked, kSelected, kField, kCell, kOption, kNextStart, kTable, kTable1, kTable2,
    kMembers, kLogFileList, kText, kName, kForm, kResponderFile, kPassLength, kMarkerCount
};

// The texts have to agree with what the templates contain, so changing a letter here disables that
// marker. Those with an argument end in "= ", and the argument starts directly behind. The
// pointers matter too: CollectHit identifies a marker by its address.
const char* const kMarkers[kMarkerCount] = {
    "value=",        "<!--checked = ",     "<!--selected = ", "<!--field = ",    "<!--cell = ",
    "<!--option = ", "<!--nextstart = ", "<!--tabel-->",       "<!--tabel1-->",   "<!--tabel2-->",   "<!-- MEMBERS-->",
    "<!-- LOGFILELIST-->", "<!--TEXT-->",  "<!--NAME-->",     "<!--form-->",     "<!--RESPONDERFILE-->",
    "<!--PASSLENGHT-->",
};

bool TakesArgument(size_t kind) { return kind >= kChecked && kind <= kNextStart; }

constexpr uint32_t kMaxTextLine = 2047;
constexpr uint32_t kMaxUserFileLine = 1023;

struct Hit {
    uint64_t offset;
    size_t kind;
};

// Compares pointers, not text. This works because RenderTemplate passes the very pointers of
// kMarkers as its patterns.
bool CollectHit(const char* pattern, uint64_t start, void* user, const char*) {
    auto& hits = *static_cast<std::vector<Hit>*>(user);
    for (size_t kind = 0; kind < kMarkerCount; ++kind)
        if (pattern == kMarkers[kind]) hits.push_back({start, kind});
    return true;
}

// Text that is no number gives 0. Items count from 1 in templates, so the callers never take 0 for
// an item.
int Number(const std::string& text) { return std::atoi(text.c_str()); }

std::vector<std::string> SplitReference(const std::string& reference) {
    std::vector<std::string> parts;
    SplitList(reference, '/', parts);
    return parts;
}

// An empty section or key, as from a reference like "/Key", counts as not found without asking the
// configuration.
bool ConfigValue(const std::string& section, const std::string& key, std::string& value) {
    return !section.empty() && !key.empty() && g_AdminConfig.GetValue(section, key, value);
}

// The comma depends on the position and not on the text so far, so empty items keep their place:
// an empty item followed by "a" gives ",a". A start past the end gives an empty text.
std::string JoinItems(const std::vector<std::string>& items, size_t from = 0) {
    std::string text;
    for (size_t i = from; i < items.size(); ++i) {
        if (i > from) text += ',';
        text += items[i];
    }
    return text;
}

std::string Blanks(size_t count) { return std::string(count, ' '); }

// "@InEffect/PORTNUMBERS/Key": the port the daemon opens for the key, its
// standard port while the key is missing, empty or no port number.
std::optional<std::string> PortInEffect(const std::vector<std::string>& parts) {
    if (parts.size() != 3 || parts[0] != "@InEffect" || !StrEqualsNoCase(parts[1], "PORTNUMBERS")) return std::nullopt;
    for (const ServiceKind* kind : ServiceKinds::AllKinds()) {
        if (!kind->portKey || !StrEqualsNoCase(kind->portKey, parts[2])) continue;
        std::string stored;
        // The result of the lookup is not needed: if the key is missing, stored stays empty and
        // EffectivePort falls back to the standard port.
        g_AdminConfig.GetValue("PORTNUMBERS", kind->portKey, stored);
        return std::to_string(EffectivePort(stored, kind->defaultPort));
    }
    return std::nullopt;
}

// Sections are upper-case words or adapter addresses.
bool IsSectionName(const std::string& text) {
    return !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == std::string::npos;
}

} // namespace

// The items of one edited entry as the templates number them. For a user with linked accounts,
// several stored entries stand one behind the other in this list.
struct CAdminRequest::EditedEntry {
    std::vector<std::string> items;
    std::string section;
};

// ---- edited entry and passwords ------------------------------------------------

bool CAdminRequest::LookupEditPage(std::string& section, std::string& dataFile) const {
    if (currentPage_.empty()) return false;
    const EditPageRow* row = FindEditPage(currentPage_);
    if (!row) return false;
    section = row->section;
    dataFile = row->dataFile;
    return true;
}

namespace {

// Whether a row's password field holds the password of this entry. A field
// that the row stores only under a condition ("D1=2:T3") holds it only in
// entries whose condition field has that value; in the others its item holds
// another field (the wait of a POP-before-SMTP account, the last address of a
// range). The condition field stands among the row's first, unconditional
// references, at its item's place.
bool PasswordFieldInUse(const FieldRow& row, const std::string& name, const std::vector<std::string>* entry) {
    // Without an entry to look at, each password field counts as in use, so that callers mask too
    // much rather than too little.
    if (!entry) return true;
    std::vector<std::string> references;
    SplitList(row.fieldReferences, ',', references);
    std::vector<FieldReference> parsed;
    for (const std::string& text : references) parsed.push_back(ParseFieldReference(text));
    const auto field = std::find_if(parsed.begin(), parsed.end(), [&](const FieldReference& r) { return r.name == name; });
    // An unconditional or unlisted field counts as holding a password. For references
    // "T1,D1,D1=2:T3" the field D1 stands at index 1, so T3 counts only in entries whose second
    // item is "2".
    if (field == parsed.end() || !field->conditional) return true;
    for (size_t index = 0; index < parsed.size() && !parsed[index].conditional; ++index)
        if (parsed[index].name == field->conditionName)
            return index < entry->size() && (*entry)[index] == field->conditionValue;
    return true;
}

} // namespace

// The items that a row of the current page's form stores as passwords in
// the entry `key` of `section`; with the entry's items, only those that hold
// a password in it.
std::set<size_t> CAdminRequest::PasswordItems(const std::string& section, const std::string& key,
                                              const std::vector<std::string>* entry) const {
    std::set<size_t> items;
    for (const FieldRow& row : GetAdminTables().fields) {
        if (!row.passwordReferences || !StrEqualsNoCase(row.form, currentPage_) ||
            !StrEqualsNoCase(row.section, section))
            continue;
        // A row key that begins with @ or ! is not a fixed key and applies to whichever entry is
        // given. Other rows concern one named key and must match it.
        const bool entryKey = row.key[0] == '@' || row.key[0] == '!';
        if (!entryKey && !StrEqualsNoCase(row.key, key)) continue;
        std::vector<std::string> names;
        SplitList(row.passwordReferences, ',', names);
        // Positions count from 1 for PasswordItemFor, while the numbers collected are indexes from
        // 0, as the callers use them on their item lists.
        for (size_t position = 1; position <= names.size(); ++position)
            if (PasswordFieldInUse(row, names[position - 1], entry))
                items.insert(PasswordItemFor(row.passwordItem, position));
    }
    return items;
}

void CAdminRequest::AppendEntryItems(const std::string& section, const std::string& key,
                                     std::vector<std::string>& items) {
    std::vector<std::string> entry = EntryItems(section, key);
    // Masking happens before the items are appended, because the indexes count from the start of
    // this entry. In the combined list of GatherEditedEntry they would point at other items.
    for (size_t index : PasswordItems(section, key, &entry))
        if (index < entry.size()) entry[index] = PasswordPlaceholder();
    items.insert(items.end(), entry.begin(), entry.end());
}

// Every marker reads the entry alike, so that a page shows each stored item
// where its form stores it back: text fields, check boxes and choices.
bool CAdminRequest::GatherEditedEntry(EditedEntry& entry) {
    std::string section, dataFile;
    if (!LookupEditPage(section, dataFile) || item_.empty()) return false;
    // A section written as "$name" is taken from the request parameter of that name.
    if (!section.empty() && section[0] == '$') section = GetParam(section.substr(1));
    if (!section.empty() && section[0] == '@') {
        std::vector<std::string> fields;
        // The fields of a news data file come first, and items of a section named behind the @
        // would follow them. An entry that is not found leaves the list empty, but the function
        // still succeeds, so callers check item numbers against the size.
        if (FindNewsFileEntry(g_AdminConfig, item_, fields, dataFile)) entry.items = std::move(fields);
        section.erase(0, 1);
    }
    entry.section = section;
    // A section may name linked accounts behind slashes, as in "X/POP3SERVERS/SMTPSERVER": the
    // second part adds the user's POP3 account, the third the SMTP account.
    const std::vector<std::string> parts = SplitReference(section);
    if (!parts.empty() && !parts[0].empty()) AppendEntryItems(parts[0], item_, entry.items);
    if (parts.size() > 1 && parts[1] == "POP3SERVERS") {
        // Filling up to 11 items makes the POP3 account start at item 12, however short the user's
        // own entry is. Taking the maximum keeps a longer entry from being cut.
        entry.items.resize(std::max<size_t>(entry.items.size(), 11));
        const std::string key = UserPop3AccountKey(item_);
        if (!key.empty()) AppendEntryItems("POP3SERVERS", key, entry.items);
    }
    // In the same way the list is filled to 20 items, here with "0", so that the SMTP account
    // starts at item 21. This happens even without an SMTP account, so check boxes and choices
    // find a value there.
    if (parts.size() > 2 && parts[2] == "SMTPSERVER") {
        while (entry.items.size() < 20) entry.items.emplace_back("0");
        const std::string key = UserSmtpAccountKey(item_);
        if (!key.empty()) AppendEntryItems("SMTPSERVER", key, entry.items);
    }
    return true;
}

// ---- references ------------------------------------------------------------------

// SECTION/Key[/n]: the value, one item of it, or the text behind its first comma.
std::string CAdminRequest::StoredValueText(const std::vector<std::string>& parts, const std::string& stored) {
    std::vector<std::string> items;
    std::string list = stored;
    CConfig::SplitConfigList(list, items);
    // The split items are passed along, so only fields that hold a password in this very entry are
    // replaced.
    const std::set<size_t> masked = PasswordItems(parts[0], parts[1], &items);
    for (size_t index : masked)
        if (index < items.size()) items[index] = PasswordPlaceholder();
    const int n = parts.size() > 2 ? Number(parts[2]) : 0;
    // Items count from 1, and a number past the end shows empty instead of the whole value.
    if (parts.size() > 2 && n >= 1) return static_cast<size_t>(n) <= items.size() ? items[n - 1] : "";
    const bool behindComma = parts.size() > 2 && n == -2;
    // With nothing to mask, the stored text is returned unsplit, exactly as written. For "a,b,c"
    // the reference part -2 gives "b,c", and a value without a comma is shown whole.
    if (masked.empty()) {
        const size_t comma = stored.find(',');
        return behindComma && comma != std::string::npos ? stored.substr(comma + 1) : stored;
    }
    // A value with a password is always put together again from the masked items, because the
    // stored text still contains it.
    return behindComma && items.size() > 1 ? JoinItems(items, 1) : JoinItems(items);
}

// n, n-, n=v and n=w:t: items of the edited entry; 96 to 99 name its keys.
std::string CAdminRequest::EditedItemText(const std::string& part) {
    EditedEntry entry;
    // The entry is gathered before the number is looked at, so even 96 to 99 give nothing on a
    // page without an edited entry.
    if (!GatherEditedEntry(entry)) return {};
    const int n = Number(part);
    const auto& items = entry.items;
    const size_t count = items.size();
    switch (n) {
    // These four numbers are taken before the item test, so an item at such a position cannot be
    // referenced by number.
    case 99: return item_;
    case 98: return entry.section;
    case 97: return UserPop3AccountKey(item_);
    case 96: return UserSmtpAccountKey(item_);
    case -1: return count ? items.back() : std::string();
    default: break;
    }
    if (n < 1 || static_cast<size_t>(n) > count) return {};
    const size_t eq = part.find('=');
    if (eq == std::string::npos) {
        const bool following = part.size() > 1 && part[1] == '-' && static_cast<size_t>(n) < count;
        // With the items a,b,c,d the reference "3" gives "c" and "3-" gives "c,d". For the last
        // item both forms give the same.
        return following ? items[n - 1] + "," + JoinItems(items, n) : items[n - 1];
    }
    const std::string test = part.substr(eq + 1);
    const size_t colon = test.find(':');
    // In "n=v" the condition applies to the first item, and item n is the one shown.
    if (colon == std::string::npos) return items[0] == test ? items[n - 1] : std::string();
    const int t = Number(test.substr(colon + 1));
    // In "n=w:t" item n is the condition and item t is shown: "4=2:6" shows item 6 if item 4 is
    // "2". Either number being out of range shows nothing.
    const bool shown = t >= 1 && static_cast<size_t>(t) <= count && items[n - 1] == test.substr(0, colon);
    return shown ? items[t - 1] : std::string();
}

// Nothing when the reference names no value: the template's own text is shown then.
std::optional<std::string> CAdminRequest::ReferenceText(const std::vector<std::string>& parts) {
    std::string stored;
    if (parts.size() >= 2 && parts[0] == "@Item") {
        // Here the edited item is the section's name. A missing key leaves the text empty, which
        // still counts as a value.
        g_AdminConfig.GetValue(item_, parts[1], stored);
        return stored;
    }
    if (std::optional<std::string> port = PortInEffect(parts)) return port;
    // "@@name": a request parameter handed on to the next page (a logon's token, a virtual host).
    if (parts.size() == 1 && parts[0].rfind("@@", 0) == 0) return GetParam(parts[0].substr(2));
    // A key the daemon reads with a default of its own shows that while it
    // holds nothing: the field shows what is in effect, and a save keeps it.
    if (parts.size() == 2 && !SettingDefault(parts[0], parts[1]).empty())
        return SettingOrDefault(g_AdminConfig, parts[0], parts[1]);
    if (parts.size() >= 2 && ConfigValue(parts[0], parts[1], stored)) return StoredValueText(parts, stored);
    // All values of a section joined by commas, reached only if the section has no key that is
    // itself named "*".
    if (parts.size() >= 2 && parts[1] == "*") {
        std::string joined;
        for (const std::string& key : SectionKeys(parts[0])) {
            std::string one;
            g_AdminConfig.GetValue(parts[0], key, one);
            if (!joined.empty()) joined += ',';
            // No entry is passed here, so a value with any password field is replaced as a whole.
            joined += PasswordItems(parts[0], key).empty() ? one : PasswordPlaceholder();
        }
        return joined;
    }
    // A single part is an item number of the edited entry. Text such as "Save" gives 0, passes the
    // remaining tests and stays as the template has it.
    if (parts.size() == 1 && (Number(parts[0]) >= 1 || Number(parts[0]) == -1)) return EditedItemText(parts[0]);
    if (!parts.empty() && parts[0] == "IsSet") {
        std::string root;
        // "IsSet" tells whether the configured root user still exists as a mail user: "1" needs
        // both the setting and a user with that address, compared without regard to case.
        if (!g_AdminConfig.GetValue("MAILPARAMETER", "RootUser", root)) return "0";
        for (const std::string& key : SectionKeys(MailUserEntry::kSection)) {
            const MailUserEntry user = ReadEntry<MailUserEntry>(key);
            if (user.Has(1) && StrEqualsNoCase(user.address, root)) return "1";
        }
        return "0";
    }
    // A missing key of a section shows empty: its reference text in a field would be saved as its value.
    if (parts.size() >= 2 && IsSectionName(parts[0])) return std::string();
    return std::nullopt;
}

void CAdminRequest::ExpandValue(const std::string& reference, std::string& out) {
    std::string ref = reference;
    const bool unicode = StrStartsWithNoCase(ref, "(P)");
    if (unicode) ref.erase(0, 3);
    std::optional<std::string> value = ReferenceText(SplitReference(ref));
    if (!value) {
        // The text is the template's own and is returned with its prefix and without escaping, so
        // an ordinary button label or fixed value is unchanged.
        out += reference;
        return;
    }
    // Decoding precedes escaping, because the decoder has to see the stored name and not its HTML
    // form.
    if (unicode) CIdnaCodec().ToUnicode(*value);
    out += HtmlEscape(*value);
}

void CAdminRequest::ExpandChecked(const std::string& reference) {
    std::vector<std::string> parts = SplitReference(reference);
    if (parts.empty()) return;
    std::string test = "1";
    // The expected value stands behind the equals sign of the last part: "SECTION/Key/2=5" checks
    // whether item 2 is "5". Without it "1" is expected. As the reference was split at slashes
    // first, the expected value cannot contain one.
    if (const size_t eq = parts.back().find('='); eq != std::string::npos) {
        test = parts.back().substr(eq + 1);
        parts.back().resize(eq);
    }
    bool checked = false;
    std::string stored;
    if (parts.size() >= 2 && parts[0] == "@Item") {
        // For a section named by the edited item only the number 1 counts, whatever value the
        // reference expects.
        checked = g_AdminConfig.GetInt(item_.c_str(), parts[1].c_str()) == 1;
    } else if (parts.size() >= 2 && ConfigValue(parts[0], parts[1], stored)) {
        // Without an item number the first item is tested.
        const int index = parts.size() > 2 ? Number(parts[2]) : 1;
        std::vector<std::string> items;
        CConfig::SplitConfigList(stored, items);
        checked = index >= 1 && static_cast<size_t>(index) <= items.size() && items[index - 1] == test;
    } else if (parts.size() == 1) {
        EditedEntry entry;
        const int n = Number(parts[0]);
        if (GatherEditedEntry(entry)) {
            const auto& items = entry.items;
            if (n >= 1 && static_cast<size_t>(n) <= items.size()) {
                // A stored "Y" also checks the box, whatever value was expected.
                checked = items[n - 1] == test || items[n - 1] == "Y";
                const size_t colon = test.find(':');
                if (!checked && colon != std::string::npos) {
                    const int t = Number(test.substr(colon + 1));
                    // For "4=2:6" the box is checked if item 4 is "2" and item 6 is "1". Numbers
                    // outside the list leave it unchecked.
                    checked = items[n - 1] == test.substr(0, colon) && t >= 1 &&
                              static_cast<size_t>(t) <= items.size() && items[t - 1] == "1";
                }
            } else if (n == -1) {
                // -1 stands for the last item, however long the entry is, and is compared with "1"
                // only.
                checked = !items.empty() && items.back() == "1";
            }
        }
    }
    if (checked) Write(" checked");
}

void CAdminRequest::ExpandSelected(const std::string& reference) {
    const std::vector<std::string> parts = SplitReference(reference);
    bool selected = false;
    if (!item_.empty()) {
        EditedEntry entry;
        // With an edited item the reference reads "n/value" and compares one item exactly. Without
        // one it reads "SECTION/Key/text", where the stored value only has to contain the text.
        if (parts.size() < 2 || !GatherEditedEntry(entry)) return;
        const int n = Number(parts[0]);
        const auto& items = entry.items;
        if (n >= 1 && static_cast<size_t>(n) <= items.size())
            selected = items[n - 1] == parts[1];
        else if (n == -1)
            selected = !items.empty() && items.back() == parts[1];
    } else if (parts.size() >= 3) {
        std::string stored;
        selected = ConfigValue(parts[0], parts[1], stored) && stored.find(parts[2]) != std::string::npos;
    }
    if (selected) Write(" selected");
}

void CAdminRequest::ExpandField(const std::string& reference) {
    const std::vector<std::string> parts = SplitReference(reference);
    std::string value;
    if (parts.size() >= 2) {
        if (!ConfigValue(parts[0], parts[1], value)) return;
    } else if (parts.size() == 1 && !item_.empty()) {
        // A single part serves only to choose this form; its text is not used. The value comes
        // from the key made of the item's name and "Domains".
        if (!g_AdminConfig.GetValue("USERRIGHTSENTRYS", item_ + "Domains", value)) return;
    } else {
        return;
    }
    // Line breaks are restored before escaping, so the escape works on the text as the field will
    // show it.
    DecodeLineBreaks(value);
    Write(HtmlEscape(value));
}

// The cells are fragments of a script string: the template joins them.
void CAdminRequest::ExpandCell(const std::string& description) {
    const size_t blank = description.find(' ');
    // The argument has the form "checkbox Key". The name of each box is "address/Key", so that the
    // posted form tells which adapter and which switch it belongs to.
    if (!StrStartsWithNoCase(description, "checkbox") || blank == std::string::npos) return;
    const std::string key = description.substr(blank + 1);
    std::string cells;
    for (const std::string& address : ServiceSwitchAddresses()) {
        const bool on = g_AdminConfig.GetInt(address.c_str(), key.c_str()) == 1;
        // Each fragment begins with a plus sign and a single-quoted string, so the template must
        // have an open string expression directly in front of the marker.
        cells += "\r\n" + Blanks(22) + "+ '  <td><input type=\"checkbox\" name=\"" + HtmlEscape(address, true) + "/" +
                 HtmlEscape(key, true) + "\" value=\"ON\" onFocus=\"this.blur();\"" + (on ? " checked" : "") +
                 "></td>'";
    }
    Write(cells);
}

// ---- text markers ------------------------------------------------------------------

void CAdminRequest::WriteFileLines(const std::string& path, bool namesOnly) {
    std::string text;
    ReadFileLines(path, namesOnly ? kMaxUserFileLine : kMaxTextLine, [&](const std::string& line) {
        if (namesOnly) {
            // In names-only mode just the text before the first colon leaves the server, and a
            // line without a colon is skipped entirely.
            const size_t colon = line.find(':');
            if (colon == std::string::npos) return;
            text += HtmlEscape(line.substr(0, colon)) + "\n";
        } else {
            text += HtmlEscape(line) + "\n";
        }
        // Long files go out in portions of about 32 KB, so a large log is not held in memory as a
        // whole. The final Write sends the rest.
        if (text.size() > 32 * 1024) {
            Write(text);
            text.clear();
        }
    });
    Write(text);
}

void CAdminRequest::ExpandText() {
    if (StrEqualsNoCase(currentPage_, "admin/logfile")) {
        // The name is checked before it becomes part of a path, so the page cannot leave the log
        // folder. A permitted name without a file shows nothing.
        if (item_.find("..") != std::string::npos || !IsPlainName(item_)) {
            Write("Access denied");
            return;
        }
        if (const auto path = platform::ResolvePathNoCase(AdminHome() + "/Logfiles/" + item_))
            WriteFileLines(*path, false);
    } else if (StrEqualsNoCase(currentPage_, "admin/mime_type")) {
        std::string text;
        for (const std::string& key : SectionKeys("MIMETYPE")) {
            std::string value;
            g_AdminConfig.GetValue("MIMETYPE", key, value);
            text += HtmlEscape(key) + "=" + HtmlEscape(value) + "\n";
        }
        Write(text);
    } else if (StrEqualsNoCase(currentPage_, "admin/passwort/htpasswd") && !item_.empty()) {
        // The item is a folder that may already end in a slash of either kind; a second one is not
        // added.
        const bool slash = item_.back() == '/' || item_.back() == '\\';
        // The viewer lists the users; their digests stay in the file.
        if (const auto path = platform::ResolvePathNoCase(AdminPath(item_ + (slash ? "" : "/") + ".htpasswd")))
            WriteFileLines(*path, true);
    }
}

void CAdminRequest::ExpandMembers() {
    const MembersRow* row = FindMembersRow(currentPage_);
    if (!row) return;
    std::vector<std::string> names;
    std::string list;
    g_AdminConfig.GetValue(row->section, item_, list);
    CConfig::SplitConfigList(list, names);
    std::string joined;
    bool first = true;
    for (const std::string& name : names) {
        std::string result = name;
        // With a member section the list stores keys of mail users, and their addresses are shown
        // instead. Without one the stored names are shown directly.
        if (row->memberSection) result = ReadEntry<MailUserEntry>(name).address;
        // An empty name keeps its place only at the front; later ones are dropped. The list "", a,
        // "", b becomes ",a,b".
        if (!first && result.empty()) continue;
        if (!first) joined += ',';
        joined += result;
        first = false;
    }
    Write(HtmlEscape(joined));
}

void CAdminRequest::ExpandLogFileList() {
    const auto folder = platform::ResolvePathNoCase(AdminHome() + "/Logfiles");
    if (!folder) return;
    DIR* dir = opendir(folder->c_str());
    if (!dir) return;
    std::string rows;
    while (const dirent* entry = readdir(dir)) {
        // Copied at once, because the next readdir call may overwrite the directory entry.
        const std::string name = entry->d_name;
        // "." and "..", and names the system hides.
        if (name.empty() || name[0] == '.') continue;
        rows += "\r\n" + Blanks(14) + "<tr class=\"tr\" align=\"center\">\r\n" + Blanks(16) +
                "<td><a href=\"/ixta-admin/admin.dll?load=admin/logfile&Item=" + HtmlEscape(UrlEncode(name)) + "\">" +
                HtmlEscape(name) + "</a></td>\r\n" + Blanks(14) + "</tr>";
    }
    closedir(dir);
    Write(rows);
}

void CAdminRequest::ExpandResponderFile() {
    if (!StrEqualsNoCase(currentPage_, "admin/emailbenutzer_anlegen") &&
        !StrEqualsNoCase(currentPage_, "email/responder"))
        return;
    std::string base;
    // The item becomes a folder name in the path below, so it must be a plain name, and the mail
    // folder must be configured.
    if (!g_AdminConfig.GetValue("MAILPARAMETER", "MailBaseDir", base) || base.empty() || !IsPlainName(item_)) return;
    if (const auto path = platform::ResolvePathNoCase(AdminPath(base) + "/" + item_ + "/Responder.msg"))
        WriteFileLines(*path, false);
}

// Beside a field the daemon takes only when it starts.
void CAdminRequest::ExpandNextStart(const std::string& reference) {
    const std::vector<std::string> parts = SplitReference(reference);
    if (parts.size() == 2 && StartOnlySettings::Contains(parts[0], parts[1])) Write(kNextStartNote);
}

std::string CAdminRequest::RestartNotice() const {
    std::vector<std::string> labels;
    // Several settings can share one label, so each label is listed once, in the order of its
    // first appearance. The result is markup with a link, and RenderWithNotices inserts it without
    // escaping.
    for (const std::string& name : startOnlyChanges_)
        if (std::string label = SettingLabel(name); std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(std::move(label));
    std::string names;
    for (const std::string& label : labels) names += (names.empty() ? "" : ", ") + label;
    return "Erst nach einem Neustart des Servers wirksam: " + names + ". <a href=\"" + std::string(kRestartUrl) +
           "\">Server jetzt neu starten</a>";
}

void CAdminRequest::RunMarker(size_t kind, const std::string& argument) {
    switch (kind) {
    case kChecked: ExpandChecked(argument); break;
    case kSelected: ExpandSelected(argument); break;
    case kField: ExpandField(argument); break;
    case kCell: ExpandCell(argument); break;
    case kOption: ExpandOption(argument); break;
    case kNextStart: ExpandNextStart(argument); break;
    // The marker's own text is passed on, because FindListRow looks up the row by page and marker
    // text.
    case kTable: case kTable1: case kTable2: ExpandTable(kMarkers[kind]); break;
    case kMembers: ExpandMembers(); break;
    case kLogFileList: ExpandLogFileList(); break;
    case kText: ExpandText(); break;
    case kName: Write(HtmlEscape(item_)); break;
    case kForm: Write(HtmlEscape(GetParam("aftersubmit"))); break;
    case kResponderFile: ExpandResponderFile(); break;
    case kPassLength: Write(std::to_string(MinPasswordLength())); break;
    default: break;
    }
}

// ---- the page -----------------------------------------------------------------------

void CAdminRequest::RenderTemplate(const std::string& content) {
    std::vector<Hit> hits;
    const std::vector<const char*> patterns(std::begin(kMarkers), std::end(kMarkers));
    // If the search reports failure, the template is sent unchanged.
    if (!CMultiSearch().Search(patterns, content.data(), content.size(), CollectHit, &hits, true)) {
        Write(content);
        return;
    }
    // The walk relies on ascending positions, so the hits are sorted here and the search may
    // report them in any order.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.offset < b.offset; });
    size_t cursor = 0;
    uint64_t lastOffset = UINT64_MAX;
    for (const Hit& hit : hits) {
        // Skips markers inside text that an earlier one has consumed, for example inside the
        // argument of a comment or the quotes of a value.
        if (hit.offset == lastOffset || hit.offset < cursor) continue;
        lastOffset = hit.offset;
        const size_t at = static_cast<size_t>(hit.offset);
        const size_t behind = at + std::string_view(kMarkers[hit.kind]).size();
        if (hit.kind == kValue) {
            // Unlike the comment markers, "value=" is part of the page and is itself written out.
            Write(std::string_view(content).substr(cursor, behind - cursor));
            cursor = behind;
            // Only a double quote directly behind "value=" starts a reference. Without one, or
            // without a closing quote, the text passes through unchanged.
            const size_t close = behind < content.size() && content[behind] == '"' ? content.find('"', behind + 1)
                                                                                   : std::string::npos;
            if (close == std::string::npos) continue;
            // The result is put in single quotes: value="SECTION/Key" is sent as value='stored
            // text'. The escaped text must therefore not contain a bare apostrophe.
            std::string text = "'";
            ExpandValue(content.substr(behind + 1, close - behind - 1), text);
            Write(text + "'");
            cursor = close + 1;
            continue;
        }
        Write(std::string_view(content).substr(cursor, at - cursor));
        cursor = behind;
        if (!TakesArgument(hit.kind)) {
            RunMarker(hit.kind, std::string());
            continue;
        }
        const size_t end = content.find('>', behind);
        // An unclosed marker is dropped, while the text behind it remains in the page.
        if (end == std::string::npos) continue;
        // For "<!--field = SECTION/Key-->" the cut gives "SECTION/Key--", and the loop below
        // removes the dashes. An argument can therefore contain no ">" and cannot end in a dash.
        std::string argument = content.substr(behind, end - behind);
        while (!argument.empty() && (argument.back() == '-' || argument.back() == '>')) argument.pop_back();
        RunMarker(hit.kind, argument);
        cursor = end + 1;
    }
    // Sends what follows the last marker, or the whole template if it has none.
    Write(std::string_view(content).substr(cursor));
}

// ---- a refused form -------------------------------------------------------------------

namespace {

// A script string of any bytes (Latin-1, as the page's form posts them).
std::string ScriptString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The range test has a second purpose: strchr also finds the terminating zero, so a zero
        // byte would otherwise count as allowed.
        if (std::isalnum(byte) || (byte >= 0x20 && byte < 0x80 && std::strchr(" .,:;-_@*+=()!?", c))) {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        }
    }
    return out + "\"";
}

} // namespace

// The page template is passed in because FieldLabel takes a field's label from it. Each fault may
// also name a second field, by its name or by a ready label.
std::string CAdminRequest::RefusalNotice(const std::string& content) const {
    std::string notice = "<div class=\"refused\" role=\"alert\"><p>Nicht gespeichert: bitte berichtigen Sie";
    notice += refusedFields_.size() == 1 ? " das Feld" : " die Felder";
    notice += ".</p><ul>";
    for (const FieldFault& fault : refusedFields_) {
        notice += "<li><b>" + FieldLabel(content, fault.field) + "</b>: " + HtmlEscape(fault.problem);
        if (!fault.other.empty())
            notice += " <b>" + FieldLabel(content, fault.other) + "</b>.";
        else if (!fault.otherLabel.empty())
            notice += " <b>" + fault.otherLabel + "</b>.";
        notice += "</li>";
    }
    return notice + "</ul></div>\r\n";
}

std::string CAdminRequest::KeepTypedScript() const {
    std::string fields;
    for (const auto& [name, value] : Params())
        fields += (fields.empty() ? "" : ",") + ScriptString(name) + ":" + ScriptString(value);
    // The test for keepTyped lets the script do nothing on pages that do not define the function.
    return "<script type=\"text/javascript\">if (window.keepTyped) keepTyped({" + fields + "});</script>\r\n";
}

// Renders the page in three parts around two insertions: the notice directly before the form, and
// the script before the closing body tag, where the form's fields already exist for it to fill.
void CAdminRequest::RenderRefusedForm(const std::string& content) {
    size_t formAt = StrFindNoCase(content, "<form");
    // A page without a form gets the notice at the very top. The body's end is searched from the
    // form onwards, so the middle part cannot have a negative length.
    if (formAt == std::string::npos) formAt = 0;
    size_t bodyEnd = StrFindNoCase(content, "</body>", formAt);
    if (bodyEnd == std::string::npos) bodyEnd = content.size();
    RenderTemplate(content.substr(0, formAt));
    Write(RefusalNotice(content));
    RenderTemplate(content.substr(formAt, bodyEnd - formAt));
    Write(KeepTypedScript());
    RenderTemplate(content.substr(bodyEnd));
}

void CAdminRequest::RenderWithNotices(const std::string& content) {
    // After the body tag; a page without one gets them at its end.
    size_t at = StrFindNoCase(content, "<body");
    // The body tag may have attributes, so the position moves on to its closing bracket, and the
    // notices go behind that.
    if (at != std::string::npos) at = content.find('>', at);
    at = at == std::string::npos ? content.size() : at + 1;
    RenderTemplate(content.substr(0, at));
    std::string notice = "<div class=\"notice\" role=\"status\">";
    if (stored_) notice += "<p>Die Einstellungen wurden &uuml;bernommen.</p>";
    if (!notices_.empty() || !startOnlyChanges_.empty()) {
        notice += "<p>Bitte beachten Sie:</p><ul>";
        // These notices are plain text and are escaped; the restart notice after them is markup.
        for (const std::string& text : notices_) notice += "<li>" + HtmlEscape(text) + "</li>";
        if (!startOnlyChanges_.empty()) notice += "<li>" + RestartNotice() + "</li>";
        notice += "</ul>";
    }
    Write(notice + "</div>\r\n");
    RenderTemplate(content.substr(at));
}

int CAdminRequest::RenderPage(const std::string& page) {
    std::optional<std::string> content = ReadPageTemplate(page);
    // Sent before the template is looked at, because each way out of this function writes a body
    // behind it.
    SendHeader("200 OK");
    // Without its page a refused form still says what was refused.
    if (!content && !refusedFields_.empty()) content = "<html><body><form></form></body></html>";
    if (!content) {
        SendErrorPage(false);
        return 0;
    }
    // A refusal takes precedence: the notices about stored settings are not shown together with a
    // refused form.
    if (!refusedFields_.empty())
        RenderRefusedForm(*content);
    else if (stored_ || !notices_.empty() || !startOnlyChanges_.empty())
        RenderWithNotices(*content);
    else
        RenderTemplate(*content);
    return 0;
}
