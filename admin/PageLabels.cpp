/*
 * Finds the wording a page shows for a setting or form field by searching the page templates as
 * text. SettingLabel has the widest search: it splits "[SECTION] Key", looks for the page and
 * field in the form tables, and has the other functions cut the label and the title out of that
 * page's template. Labels from a template are already HTML and are returned as they stand, while
 * names given by the caller go through HtmlEscape. Each lookup reads the template from disk again.
 */
#include "admin/PageLabels.h"

#include "admin/AdminHome.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/FormTables.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "platform/PathLookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kSwitchPage = "admin/ipbinding";

std::optional<std::string> ReadWhole(const std::string& path, uint64_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> content;
    // The size is tested before the buffer is allocated, so a file over the limit costs no memory.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit) {
        std::string text(static_cast<size_t>(st.st_size), '\0');
        size_t have = 0;
        ssize_t got = 0;
        while (have < text.size() && (got = read(fd, text.data() + have, text.size() - have)) > 0)
            have += static_cast<size_t>(got);
        // A read error, or a file that shrank after fstat, gives no content rather than a part of
        // it. An empty file gives an empty string, which is not the same as nullopt.
        if (have == text.size()) content = std::move(text);
    }
    close(fd);
    return content;
}

// A label's text without its comments (the note of a field that applies at
// the next start is one), and without the blanks they leave at its end;
// other markup stays, so that it can be told.
std::string WithoutComments(std::string text) {
    // The search goes on at the same position, because erase pulls the following text there. A
    // comment without "-->" ends the loop and stays, and its "<" then makes the callers drop the
    // whole label.
    for (size_t at = text.find("<!--"); at != std::string::npos; at = text.find("<!--", at)) {
        const size_t end = text.find("-->", at);
        if (end == std::string::npos) break;
        text.erase(at, end + 3 - at);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The text of the cell "<td>...</td>" that ends last before `at`; a cell
// holding markup is no label.
std::string CellBefore(const std::string& content, size_t at, size_t notBefore) {
    const size_t cellEnd = content.rfind("</td>", at);
    const size_t cellStart = cellEnd == std::string::npos ? cellEnd : content.rfind("<td>", cellEnd);
    // Without this lower bound the search could run back into an earlier row and return that row's
    // label.
    if (cellStart == std::string::npos || cellStart < notBefore) return {};
    // With "<td>" at 100 and "</td>" at 110, the label is the 6 characters from 104.
    std::string label = WithoutComments(content.substr(cellStart + 4, cellEnd - cellStart - 4));
    return label.find('<') == std::string::npos ? label : std::string();
}

// The row label of a switch box made by "<!--cell = checkbox KEY-->".
std::string SwitchCellLabel(const std::string& content, const std::string& switchKey) {
    const size_t at = content.find("checkbox " + switchKey + "-->");
    if (at == std::string::npos) return {};
    const size_t rowStart = content.rfind("<tr", at);
    return rowStart == std::string::npos ? std::string() : CellBefore(content, at, rowStart);
}

// The text of the template's first <h1>; empty when none or it holds markup.
std::string TitleOf(const std::string& content) {
    const size_t open = content.find("<h1>");
    const size_t close = open == std::string::npos ? open : content.find("</h1>", open);
    if (close == std::string::npos) return {};
    std::string title = WithoutComments(content.substr(open + 4, close - open - 4));
    return title.find('<') == std::string::npos ? title : std::string();
}

} // namespace

std::optional<std::string> ReadPageTemplate(const std::string& page) {
    if (!IsSafePageName(page)) return std::nullopt;
    const auto path = platform::ResolvePathNoCase(AdminHome() + "/admin/" + page + ".htm");
    if (!path) return std::nullopt;
    return ReadWhole(*path, CAdminRequest::kMaxTemplate);
}

std::string FieldLabel(const std::string& content, const std::string& field) {
    const std::string escaped = HtmlEscape(field);
    const size_t at = content.find("name=\"" + field + "\"");
    if (at == std::string::npos) {
        // A switch box "address/Key" the page makes for each address.
        const size_t slash = field.find('/');
        const std::string label = slash == std::string::npos ? std::string() : SwitchCellLabel(content, field.substr(slash + 1));
        return label.empty() ? escaped : label + " auf " + HtmlEscape(field.substr(0, slash));
    }
    const size_t rowStart = content.rfind("<tr", at);
    if (rowStart == std::string::npos) return escaped;
    const std::string label = CellBefore(content, at, rowStart);
    return label.empty() ? escaped : label;
}

std::string FieldLabelOnPage(const std::string& page, const std::string& field) {
    const auto content = ReadPageTemplate(page);
    // FieldLabel falls back to the field's own name, so the field must be looked for first.
    // Otherwise SettingLabel would take that name as a label and stop at a page that does not hold
    // the field.
    if (!content || content->find("name=\"" + field + "\"") == std::string::npos) return {};
    const std::string label = FieldLabel(*content, field);
    const std::string title = TitleOf(*content);
    return title.empty() ? label : label + " (Seite \"" + title + "\")";
}

std::string PageTitle(const std::string& page) {
    const auto content = ReadPageTemplate(page);
    return content ? TitleOf(*content) : std::string();
}

std::string SwitchLabel(const std::string& switchKey) {
    const auto content = ReadPageTemplate(kSwitchPage);
    return content ? SwitchCellLabel(*content, switchKey) : std::string();
}

std::string SettingLabel(const std::string& setting) {
    const size_t close = setting.find("] ");
    if (setting.empty() || setting[0] != '[' || close == std::string::npos) return HtmlEscape(setting);
    // For "[POP3] Port" the closing bracket is at 5, so the section is the 4 characters from 1 and
    // the key starts at 7.
    const std::string section = setting.substr(1, close - 1), key = setting.substr(close + 2);
    const auto onPage = [](const std::string& label, const std::string& page) {
        const std::string title = PageTitle(page);
        return title.empty() ? label : label + " (Seite \"" + title + "\")";
    };
    // An IPv4 address as section is tried on the switch page first; without a label there, the
    // search goes on in the tables.
    if (platform::ParseDottedIPv4(section))
        if (const std::string label = SwitchLabel(key); !label.empty())
            return onPage(label + " auf " + HtmlEscape(section), kSwitchPage);
    // A matching row without a usable label does not end the search; a later row for the same
    // section and key still gets its turn.
    for (const FieldRow& row : GetAdminTables().fields) {
        if (!StrEqualsNoCase(row.section, section) || !StrEqualsNoCase(row.key, key)) continue;
        // A row that joins several fields into the value is named by its first.
        const std::string references = row.fieldReferences;
        const std::string field = ParseFieldReference(references.substr(0, references.find(','))).name;
        if (std::string label = FieldLabelOnPage(row.form, field); !label.empty()) return label;
    }
    // A row whose key starts with "@" matches by section alone, whatever the key. It therefore
    // comes after the exact matches, where it would otherwise hide a more precise label.
    for (const FieldRow& row : GetAdminTables().fields)
        if (row.key[0] == '@' && StrEqualsNoCase(row.section, section))
            if (const std::string title = PageTitle(row.form); !title.empty())
                return "Eintrag " + HtmlEscape(key) + " (Seite \"" + title + "\")";
    return HtmlEscape(setting) + " in \"Ixta.ini\"";
}
