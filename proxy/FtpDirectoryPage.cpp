/*
 * Renders an FTP directory listing as one HTML page, joined from fixed text blocks and one table
 * row per entry. BuildDirectoryPage escapes the view's texts, puts a row for the parent directory
 * in front where the listing lacks one, and then picks icon, link target and date for each row
 * through the helpers. The entries hold pointers to their names, so the text they point into must
 * stay alive until the page is built.
 */
#include "proxy/FtpDirectoryPage.h"

#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"
#include "http/CHttpBaseFunktion.h"
#include "server/EnglishDates.h"

#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

// The page blocks are cut exactly where variable text goes in: this one ends inside the title,
// kPageStyle inside the heading cell, and kColumnHeads begins by closing that cell. A change to
// the markup at either end must fit the neighbouring block.
const char* const kPageBegin =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n"
    "<html>\r\n"
    "<head>\r\n"
    "<title>FTP - Directory: ftp://";

const char* const kPageStyle =
    "</title>\r\n"
    "\r\n"
    "<style type=\"text/css\">\r\n"
    "<!--\r\n"
    "body, .rand {\r\n"
    "    background-color: #f0f0f0;\r\n"
    "    scrollbar-arrow-color: #f7f7f7;\r\n"
    "    scrollbar-face-color: #808080;\r\n"
    "    scrollbar-highlight-color: #d6d6d6;\r\n"
    "    scrollbar-3dlight-color: #808080;\r\n"
    "    scrollbar-shadow-color: #4a4a4a;\r\n"
    "    scrollbar-darkshadow-color: #808080;\r\n"
    "    scrollbar-track-color: #f0f0f0;\r\n"
    "}\r\n"
    "\r\n"
    ".top {\r\n"
    "    background-color: #808080;\r\n"
    "    color: #f0f0f0;\r\n"
    "}\r\n"
    "\r\n"
    "td {\r\n"
    "    background-color: #e0e0e0;\r\n"
    "    font-family: Verdana;\r\n"
    "    font-weight: bold;\r\n"
    "    font-size: 10px;\r\n"
    "    color: #000;\r\n"
    "}\r\n"
    "\r\n"
    "a {\r\n"
    "    color: #00a;\r\n"
    "    text-decoration: none;\r\n"
    "}\r\n"
    "\r\n"
    "a:hover {\r\n"
    "    color: #00e;\r\n"
    "}\r\n"
    "\r\n"
    "div {\r\n"
    "    scrollbar-track-color: #808080;\r\n"
    "    overflow: auto;\r\n"
    "    width: 520px;\r\n"
    "    height: 35px;\r\n"
    "}\r\n"
    "//-->\r\n"
    "</style>\r\n"
    "\r\n"
    "</head>\r\n"
    "<body topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginwidth=\"0\">\r\n"
    "\r\n"
    "<table border=\"0\" cellspacing=\"30\" cellpadding=\"0\" width=\"100%\">\r\n"
    "  <tr>\r\n"
    "    <td class=\"rand\">\r\n"
    "\r\n"
    "      <table border=\"0\" cellspacing=\"1\" cellpadding=\"6\" width=\"100%\">\r\n"
    "        <form>\r\n"
    "        <tr align=\"center\">\r\n"
    "          <td class=\"top\" colspan=\"4\" nowrap><div>ftp://";

const char* const kColumnHeads =
    "</div></td>\r\n"
    "        </tr>\r\n"
    "        </form>\r\n"
    "        <tr>\r\n"
    "          <td class=\"top\">&nbsp;</td>\r\n"
    "          <td class=\"top\" width=\"95%\">Name / URL</td>\r\n"
    "          <td class=\"top\" align=\"center\">Size</td>\r\n"
    "          <td class=\"top\" align=\"center\">Date</td>\r\n"
    "        </tr>";

const char* const kPageEnd =
    "\r\n"
    "        <tr align=\"center\">\r\n"
    "          <td class=\"top\" colspan=\"4\">Powered by IxtaServer</td>\r\n"
    "        </tr>\r\n"
    "      </table>\r\n"
    "\r\n"
    "    </td>\r\n"
    "  </tr>\r\n"
    "</table>\r\n"
    "\r\n"
    "</body>\r\n"
    "</html>\r\n";

// Unused extension slots are null. The text row fills all seven, so there is no closing null to
// rely on and a search has to run over the whole array.
struct Icon {
    const char* extensions[7];
    const char* image;
    const char* label;
};

// First match wins; compared without regard to case, the dot included.
const Icon kIcons[] = {
    {{".zip", ".rar", ".ace"}, "compressed.gif", "Compressed"},
    {{".gif", ".jpg", ".png", ".bmp", ".tif", ".tiff"}, "image2.gif", "Image"},
    {{".exe", ".dll", ".com", ".sys"}, "binary.gif", "Binary"},
    {{".mpeg", ".avi", ".mpg", ".asf"}, "movie.gif", "Moveie"},
    {{".pdf"}, "pdf.gif", "Pdf"},
    {{".txt", ".php", ".php3", ".htm", ".html", ".css", ".js"}, "text.gif", "Text"},
    {{".ps"}, "ps.gif", "Ps"},
    {{".c"}, "c.gif", "C-Source"},
    {{".p"}, "p.gif", "Pascal"},
};

// The empty name counts here too, although the row loop later drops it.
bool IsParentEntry(std::string_view name) { return name.empty() || name == "." || name == ".."; }

void ChooseIcon(const FtpListEntry& entry, const char*& image, const char*& label) {
    image = "unknown.gif";
    label = "Unknown";
    // Being a directory outranks the name: a folder called "old.zip" gets the folder icon. A
    // symbolic link from a Unix listing has tryCwd set as well and is shown the same way.
    if (entry.tryCwd) {
        image = "dir.gif";
        label = "Directory";
        return;
    }
    const std::string_view name = entry.Name();
    // Only the part from the last dot counts: "a.tar.gz" is looked up as ".gz", finds no row and
    // keeps the unknown icon.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return;
    const std::string extension(name.substr(dot));
    for (const Icon& icon : kIcons) {
        for (const char* candidate : icon.extensions) {
            // Null slots are skipped, and equal length is required first, so ".c" can't match
            // ".css" nor ".php" match ".php3".
            if (candidate && extension.size() == std::string_view(candidate).size() &&
                StrCompareNoCase(extension, candidate) == 0) {
                image = icon.image;
                label = icon.label;
                return;
            }
        }
    }
}

// "/a/b/" → "/a"; "/a/" → "".
std::string ParentPath(std::string path) {
    // The closing slash has to go first, or the search below would find it and return the same
    // directory. For "/" nothing is left, no slash is found and the result is empty.
    if (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "%b %d %Y - %H:%M" in local time with English month names; empty for a
// time before 1970 or one the calendar can't show.
std::string EntryDate(int64_t time) {
    if (time < 0) return {};
    const std::time_t value = static_cast<std::time_t>(time);
    std::tm local{};
    // localtime_r returns null when the year doesn't fit its fields. A listing can carry such a
    // time, because EPLF times are read as very large numbers.
    if (!localtime_r(&value, &local)) return {};
    char text[128];
    std::snprintf(text, sizeof text, "%s %02d %04d - %02d:%02d", EnglishMonthName(local.tm_mon), local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min);
    return text;
}

// Counts bytes, not characters, and returns a shorter text unchanged. It is applied before
// escaping or encoding, so the cut can't fall inside an entity or a percent sequence; the finished
// text may therefore be longer than the limit.
std::string Clip(std::string_view text, size_t limit) { return std::string(text.substr(0, limit)); }

} // namespace

std::string BuildDirectoryPage(const FtpDirectoryView& view) {
    // Names and paths come from the FTP server and the URL: they stand in the
    // page escaped, and in links percent-encoded.
    const std::string host = HtmlEscape(Clip(view.host, 255));
    const std::string portText = view.port == 0 || view.port == 21 ? std::string() : ":" + std::to_string(view.port);
    const std::string userPrefix = view.userInfo.empty() ? std::string() : HtmlEscape(Clip(view.userInfo, 254)) + "@";
    const std::string iconHost = HtmlEscape(view.iconHost);

    std::string page = kPageBegin;
    page += host;
    page += kPageStyle;
    // The heading shows host, port and path but not the user information, which goes only into the
    // row links.
    page += host + portText + HtmlEscape(view.currentPath);
    page += kColumnHeads;

    std::vector<FtpListEntry> entries;
    bool hasParent = false;
    for (const FtpListEntry& entry : view.entries) hasParent = hasParent || IsParentEntry(entry.Name());
    static const char kParentName[] = "..";
    // Many servers leave ".." out of their listings. Below the root a row for it is made up here;
    // a path of at most one character has no level above it.
    if (!hasParent && view.currentPath.size() > 1) {
        FtpListEntry parent;
        // The entry keeps this pointer rather than a copy of the text, which is why the name is a
        // static array. With tryCwd set, ChooseIcon labels the row as a directory.
        parent.name = kParentName;
        parent.nameLength = 2;
        parent.tryCwd = 1;
        entries.push_back(parent);
    }
    // Copies the entries but not their names: both lists point to the same characters.
    entries.insert(entries.end(), view.entries.begin(), view.entries.end());

    for (const FtpListEntry& entry : entries) {
        const std::string_view name = entry.Name();
        if (name.empty() || name == ".") continue;
        const bool parent = name == "..";
        // A server may list ".." even at the root, where the link would lead nowhere new.
        if (parent && view.currentPath == "/") continue;
        const char* image = nullptr;
        const char* label = nullptr;
        ChooseIcon(entry, image, label);
        std::string link;
        if (parent) {
            // The parent link is the shortened path itself, without a closing slash: "/a/b/" gives
            // "/a", and "/a/" gives a link that ends after the host and port. The icon is
            // replaced, while the label from ChooseIcon stays.
            link = ParentPath(view.currentPath);
            image = "dirup.gif";
        } else {
            link = view.currentPath;
            // Keeps exactly one slash between path and name: "/a/b/" and "c" give "/a/b/c", and an
            // empty path gives "/c".
            if (link.empty() || link.back() != '/') link += '/';
            link += name;
        }
        page += "\r\n        <tr align=\"right\">\r\n          <td><img src=\"http://";
        page += iconHost;
        page += "/ixta-intern/";
        page += image;
        page += "\" border=\"0\" alt=\"";
        page += label;
        page += "\"></td>\r\n          <td align=\"left\" nowrap><a href=\"ftp://";
        // The link is cut to 1024 bytes as plain text and only then percent-encoded. The visible
        // name below is escaped for HTML instead, since the two places need different coding.
        page += userPrefix + host + portText + UrlEncode(Clip(link, 1024));
        page += "\">";
        page += HtmlEscape(Clip(name, 1024));
        page += "</a></td>\r\n          <td>";
        page += std::to_string(entry.size);
        page += "</td>\r\n          <td nowrap>";
        page += EntryDate(entry.time);
        page += "</td>\r\n        </tr>";
    }
    page += kPageEnd;
    return page;
}
