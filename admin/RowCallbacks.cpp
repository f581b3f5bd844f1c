#include "admin/RowCallbacks.h"

#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CIdnaCodec.h"
#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/NewsImportEntry.h"

namespace {

const std::string kNoText = "&nbsp;";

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

std::string MissingEntry() { return Text(2131, "<font class=\"rot\">&nbsp;&nbsp;Fehler !</font>"); }

std::string TimeSpan(const char* dayText, const std::string& from, const std::string& to) {
    return std::string(dayText) + " " + HtmlEscape(from) + " - " + HtmlEscape(to) + " " + Text(2126, "Uhr");
}

} // namespace

std::string RasConnectionRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key) {
    if (n == 1) {
        std::string standard;
        config.GetValue("RASPARAMETER", "StandardConnection", standard);
        return key && standard == *key ? "checked" : "";
    }
    if (n < 2 || n > 4 || items.size() <= 15) return {};
    return items[15] == "F" + std::to_string(n - 2) ? "selected" : "";
}

std::string UserRightsRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    if (n == 1) return ItemAt(items, 0) == "1" && !ItemAt(items, 2).empty() ? HtmlEscape(items[2]) : kNoText;
    if (items.size() < 20) return {};
    if (items[9] == "1") return Text(2124, "Uneingeschr\xE4nkt");
    if (items[10] == "1") return TimeSpan(Text(2125, "Werktags").c_str(), items[11], items[12]);
    if (items[13] == "1") return TimeSpan(Text(2127, "Wochenende").c_str(), items[14], items[15]);
    if (items[16] == "1")
        return Text(2128, "T\xE4glich max.") + " " + HtmlEscape(items[17]) + " " + Text(2129, "Std.");
    if (items[18] == "1")
        return Text(2130, "W\xF6" "chentlich max.") + " " + HtmlEscape(items[19]) + " " + Text(2129, "Std.");
    return {};
}

std::string FtpUserRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    return YesNo(ItemAt(items, static_cast<size_t>(n)) == "1");
}

std::string NewsGroupRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    return YesNo(ItemAt(items, static_cast<size_t>(n) + 2) == "Y");
}

std::string NewsImportRowText(CConfig& config, int, const std::vector<std::string>& items, const std::string*) {
    std::string value;
    if (ItemAt(items, 2).empty() || !config.GetValue(NewsImportEntry::kSection, items[2], value)) return {};
    return HtmlEscape(NewsImportEntry::Parse(value).server);
}

std::string DnsRedirectRowText(CConfig&, int, const std::vector<std::string>& items, const std::string*) {
    return ItemAt(items, 0).empty() ? kNoText : HtmlEscape(items[0]);
}

std::string Pop3AccountRowText(CConfig&, int, const std::vector<std::string>& items, const std::string*) {
    if (items.size() < 4) return {};
    if (items[3] == "-1") return Text(108, "Ja");
    if (items[3] == "0") return Text(2113, "Nie");
    return HtmlEscape(items[3]);
}

std::string SmtpAccountRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string*) {
    const std::string& mode = ItemAt(items, 1);
    if (n == 1) {
        if (mode == "0") return Text(2104, "Keine");
        if (mode == "1") return Text(2105, "Pop vor Smtp");
        if (mode == "2") return Text(2106, "Login");
        return {};
    }
    if (mode == "0") return kNoText;
    if (mode == "2") return HtmlEscape(ItemAt(items, 2));
    if (mode != "1") return {};
    std::string value;
    if (ItemAt(items, 2).empty() || !config.GetValue("POP3SERVERS", items[2], value) || value.empty())
        return MissingEntry();
    std::vector<std::string> pop3;
    CConfig::SplitConfigList(value, pop3);
    return HtmlEscape(ItemAt(pop3, 0));
}

std::string MailUserRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string*) {
    if (n == 2) return items.size() > 4 ? YesNo(items[4] == "1") : std::string();
    if (items.size() <= 3) return {};
    if (items[3].empty()) return Text(2107, "Lokaler User");
    std::string value;
    if (!config.GetValue("SMTPSERVER", items[3], value)) return MissingEntry();
    std::vector<std::string> smtp;
    CConfig::SplitConfigList(value, smtp);
    return HtmlEscape(ItemAt(smtp, 0));
}

std::string DistributionRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    if (n == 1) return Text(2110, "Verteilen");
    return LocalRecipientOptions(ItemAt(items, 4));
}

std::string UserGroupRowText(CConfig&, int, const std::vector<std::string>& items, const std::string*) {
    std::string joined;
    bool first = true;
    for (const std::string& member : items) {
        const std::vector<std::string> user = EntryItems("MAILUSER", member);
        if (user.empty()) continue;
        if (!first) joined += ", ";
        joined += HtmlEscape(Unicode(user[0]));
        first = false;
    }
    return joined;
}

std::string RedirectRowText(CConfig&, int n, const std::vector<std::string>& items, const std::string*) {
    if (n == 2) return ItemAt(items, 2) == "1" ? "on.gif" : "off.gif";
    if (items.size() <= static_cast<size_t>(n)) return kNoText;
    return items[1] == "1" ? Text(2111, "Kopie") : Text(2121, "Move");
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

std::string LocalRecipientOptions(const std::string& selected) {
    std::string options;
    for (const std::string& key : SectionKeys("MAILUSER")) {
        const std::vector<std::string> user = EntryItems("MAILUSER", key);
        options += OptionHtml(key, key == selected, Unicode(ItemAt(user, 0)));
    }
    for (const std::string& group : SectionKeys("MAILUSERGROUP")) options += OptionHtml(group, group == selected, group);
    return options;
}
