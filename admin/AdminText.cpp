/*
 * Prepares text for the pages and judges names and lines by their bytes. HtmlEscape builds a new
 * string, DecodeLineBreaks rewrites its argument, and the checks only answer yes or no.
 * IsSafePageName cuts a page name at '/' and puts each part through IsPlainName, so a stricter
 * rule there also narrows the page names.
 */
#include "admin/AdminText.h"

#include <cctype>

namespace {

// Length of a decimal reference "&#digits;" at the start of the text, else 0.
size_t DecimalReferenceLength(std::string_view text) {
    if (text.size() < 4 || text[0] != '&' || text[1] != '#') return 0;
    // Takes at most eight digits: "&#8364;" gives 7, while nine digits give 0 and the '&' is
    // escaped.
    size_t end = 2;
    while (end < text.size() && end < 10 && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return end > 2 && end < text.size() && text[end] == ';' ? end + 1 : 0;
}

} // namespace

std::string HtmlEscape(std::string_view text, bool inScript) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            if (const size_t keep = inScript ? 0 : DecimalReferenceLength(text.substr(i))) {
                out.append(text.substr(i, keep));
                // The loop's own ++i steps over the last byte of the reference.
                i += keep - 1;
            } else {
                out += "&amp;";
            }
            break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\\': out += inScript ? "&#92;" : "\\"; break;
        default: out += c;
        }
    }
    return out;
}

void DecodeLineBreaks(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\xAE') continue;
        out += c == '\xBF' ? '\n' : c;
    }
    text.swap(out);
}

bool IsPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length 5 is given because the set holds a NUL, where a plain C string would end.
    return name.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos;
}

bool IsSafePageName(std::string_view page) {
    if (page.empty() || page.find("..") != std::string_view::npos) return false;
    size_t start = 0;
    // The <= lets a trailing '/' yield one last empty part, so "admin/" is refused.
    while (start <= page.size()) {
        size_t end = page.find('/', start);
        if (end == std::string_view::npos) end = page.size();
        if (!IsPlainName(page.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool HoldsLineBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
