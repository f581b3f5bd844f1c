/*
 * Works out the cells of list tables that can't be copied straight from an entry. A callback gets
 * the items of one entry and the number n that picks the cell, mostly reads them through the entry
 * type of their section, and answers text ready for the page. Some cells follow a key held in the
 * entry to another section, through config or ReadEntry, to show a host or an address instead of
 * the key. The option builders at the end serve the distribution list.
 */
#include "admin/RowCallbacks.h"

#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CIdnaCodec.h"
#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/FtpUserEntry.h"
#include "foundation/MailUserEntry.h"
#include "foundation/NewsImportEntry.h"
#include "foundation/Pop3AccountEntry.h"
#include "foundation/RasConnectionEntry.h"
#include "foundation/RedirectEntry.h"
#include "foundation/SmtpServerEntry.h"
#include "foundation/UserRightsEntry.h"

namespace {

const std::string kNoText = "&nbsp;";

// The answer refers into items or to the static empty string, so it must not outlive items.
const std::string& ItemAt(const std::vector<std::string>& items, size_t n) {
    static const std::string kEmpty;
    return n < items.size() ? items[n] : kEmpty;
}

std::string Text(int number, const char* fallback) { return CLanguage::GetText(number, fallback); }

std::string YesNo(bool yes) { return yes ? Text(2108, "Ja") : Text(2109, "Nein"); }

std::string Unicode(std::string text) {
    CIdnaCodec().ToUnicode(text);
    return text;
}

// Shown when an entry names an account or server that the configuration doesn't hold. The text is
// markup itself and must not be escaped.
std::string MissingEntry() { return Text(2131, "<font class=\"rot\">&nbsp;&nbsp;Fehler !</font>"); }

// "Werktags", "08:00" and "17:00" give "Werktags 08:00 - 17:00 Uhr". The times are escaped here,
// dayText is not, so it has to be a text of the program's own.
std::string TimeSpan(const char* dayText, const std::string& from, const std::string& to) {
    return std::string(dayText) + " " + HtmlEscape(from) + " - " + HtmlEscape(to) + " " + Text(2126, "Uhr");
}

} // namespace

std::string RasConnectionRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key) {
    if (n == 1) {
        std::string standard;
        config.GetValue("RASPARAMETER", "StandardConnection", standard);
        // The key can be null, so it is tested before it is compared.
        return key && standard == *key ? "checked" : "";
    }
    const RasConnectionEntry line = RasConnectionEntry::OfItems(items);
    if (n < 2 || n > 4 || !line.Has(RasConnectionEntry::kLineItems)) return {};
    // Columns 2 to 4 stand for the sequences "F0" to "F2": n = 3 answers "selected" when the
    // line's sequence is "F1".
    return line.sequence == "F" + std::to_string(n - 2) ? "selected" : "";
}

std::string UserRightsRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    const UserRightsEntry rights = UserRightsEntry::OfItems(items);
    // Answered before the check for the rule items, so an entry that lacks them still shows the
    // end of its address range or a blank.
    if (n == 1)
        return rights.IsAddressRange() && !rights.lastAddress.empty() ? HtmlEscape(rights.lastAddress) : kNoText;
    if (!rights.Has(UserRightsEntry::kRuleItems)) return {};
    // The first switch that is on decides, in this order: an entry with both workdays and weekend
    // on shows the workdays alone.
    if (rights.unrestricted == "1") return Text(2124, "Uneingeschr\xE4nkt");
    // The temporary string behind c_str() lives until the whole return expression is done, thus
    // through the call.
    if (rights.workdayOn == "1")
        return TimeSpan(Text(2125, "Werktags").c_str(), rights.workdayStart, rights.workdayEnd);
    if (rights.weekendOn == "1")
        return TimeSpan(Text(2127, "Wochenende").c_str(), rights.weekendStart, rights.weekendEnd);
    if (rights.dailyOn == "1")
        return Text(2128, "T\xE4glich max.") + " " + HtmlEscape(rights.dailyHours) + " " + Text(2129, "Std.");
    // The literal is split after \xF6 because the "c" that follows would otherwise be read as
    // another hex digit.
    if (rights.weekOn == "1")
        return Text(2130, "W\xF6" "chentlich max.") + " " + HtmlEscape(rights.weekHours) + " " + Text(2129, "Std.");
    return {};
}

// Columns 1 to 3 are the rights.
std::string FtpUserRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    // The order is that of the columns: n = 2 reads mayMakeFolders at index 1.
    static constexpr std::string FtpUserEntry::*kRights[] = {&FtpUserEntry::mayStore, &FtpUserEntry::mayMakeFolders,
                                                              &FtpUserEntry::mayDelete};
    if (n < 1 || n > 3) return YesNo(false);
    return YesNo(FtpUserEntry::OfItems(items).*kRights[n - 1] == "1");
}

std::string NewsGroupRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    // Column 1 reads item 3, column 2 item 4; a missing item is empty and so shows "Nein".
    return YesNo(ItemAt(items, static_cast<size_t>(n) + 2) == "Y");
}

std::string NewsImportRowText(CConfig& config, int, const std::vector<std::string>& items, const std::string*) {
    std::string value;
    // Item 2 is the key of the import entry. ItemAt has shown it to be there before items[2] is
    // used.
    if (ItemAt(items, 2).empty() || !config.GetValue(NewsImportEntry::kSection, items[2], value)) return {};
    return HtmlEscape(NewsImportEntry::Parse(value).server);
}

std::string DnsRedirectRowText(CConfig&, int, const std::vector<std::string>& items, const std::string*) {
    return ItemAt(items, 0).empty() ? kNoText : HtmlEscape(items[0]);
}

std::string Pop3AccountRowText(CConfig&, int, const std::vector<std::string>& items, const std::string*) {
    const Pop3AccountEntry account = Pop3AccountEntry::OfItems(items);
    if (!account.Has(4)) return {};
    // "-1" and "0" are shown as words; another value, such as "14", is shown as it is stored.
    if (account.keepDays == "-1") return Text(108, "Ja");
    if (account.keepDays == "0") return Text(2113, "Nie");
    return HtmlEscape(account.keepDays);
}

std::string SmtpAccountRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string*) {
    const SmtpServerEntry server = SmtpServerEntry::OfItems(items);
    const std::string& mode = server.mode;
    // Column 1 names the logon mode; the other columns show what the logon uses: the user for mode
    // "2", the POP3 account's host for mode "1".
    if (n == 1) {
        if (mode == "0") return Text(2104, "Keine");
        if (mode == "1") return Text(2105, "Pop vor Smtp");
        if (mode == "2") return Text(2106, "Login");
        return {};
    }
    if (mode == "0") return kNoText;
    if (mode == "2") return HtmlEscape(server.user);
    if (mode != "1") return {};
    std::string value;
    // The server holds just the key of the POP3 account. An empty key, an unknown one or an empty
    // entry ends in the error text, so Parse gets a value with content.
    if (server.pop3Account.empty() || !config.GetValue(Pop3AccountEntry::kSection, server.pop3Account, value) ||
        value.empty())
        return MissingEntry();
    return HtmlEscape(Pop3AccountEntry::Parse(value).host);
}

std::string MailUserRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string*) {
    const MailUserEntry user = MailUserEntry::OfItems(items);
    if (n == 2) return user.Has(5) ? YesNo(user.sendLocal == "1") : std::string();
    if (!user.Has(4)) return {};
    // No server at all is a valid state and means a local user; a named server that can't be found
    // is the error below.
    if (user.smtpServer.empty()) return Text(2107, "Lokaler User");
    std::string value;
    if (!config.GetValue(SmtpServerEntry::kSection, user.smtpServer, value)) return MissingEntry();
    return HtmlEscape(SmtpServerEntry::Parse(value).host);
}

std::string DistributionRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    if (n == 1) return Text(2110, "Verteilen");
    return LocalRecipientOptions(Pop3AccountEntry::OfItems(items).recipient);
}

// The items are keys of mail users, and the cell lists their addresses. A flag, not the index,
// decides on the comma: if the first member is skipped and the second is "b", the cell reads "b",
// not ", b".
std::string UserGroupRowText(CConfig&, int, const std::vector<std::string>& items, const std::string*) {
    std::string joined;
    bool first = true;
    for (const std::string& member : items) {
        const MailUserEntry user = ReadEntry<MailUserEntry>(member);
        if (!user.Has(1)) continue;
        if (!first) joined += ", ";
        // Escaping comes last, so it also covers the characters that the decoding brings in.
        joined += HtmlEscape(Unicode(user.address));
        first = false;
    }
    return joined;
}

std::string RedirectRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    const RedirectEntry forward = RedirectEntry::OfItems(items);
    // Column 2 answers the name of an image, not a text.
    if (n == 2) return forward.active == "1" ? "on.gif" : "off.gif";
    if (!forward.Has(static_cast<size_t>(n) + 1)) return kNoText;
    return forward.copy == "1" ? Text(2111, "Kopie") : Text(2121, "Move");
}

std::string BccListRowText(CConfig&, int, const std::vector<std::string>& items, const std::string*) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + HtmlEscape(items[i]);
    return joined;
}

std::string OptionHtml(const std::string& value, bool selected, const std::string& text) {
    return "\r\n" + std::string(18, ' ') + "<option value=\"" + HtmlEscape(value) + "\"" + (selected ? " selected" : "") +
           ">" + HtmlEscape(text) + "</option>";
}

// A user's option posts the key and shows the address, a group's posts and shows its name. The
// selection is compared with the key, case included; when nothing matches, no option is marked.
std::string LocalRecipientOptions(const std::string& selected) {
    std::string options;
    for (const std::string& key : SectionKeys(MailUserEntry::kSection))
        options += OptionHtml(key, key == selected, Unicode(ReadEntry<MailUserEntry>(key).address));
    for (const std::string& group : SectionKeys("MAILUSERGROUP")) options += OptionHtml(group, group == selected, group);
    return options;
}
