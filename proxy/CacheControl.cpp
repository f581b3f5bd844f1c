#include "proxy/CacheControl.h"

#include "foundation/StringHelpers.h"
#include "http/CHttpHeader.h"

#include <algorithm>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(std::string_view text, size_t& pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
}

// A token ends at the first byte that can't stand in one: "no-store;x"
// names no-store, as a reader that ends names at such a byte takes it.
std::string_view ReadToken(std::string_view text, size_t& pos) {
    const size_t start = pos;
    while (pos < text.size() && CHttpHeader::IsTokenChar(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// Past a quoted string from its opening quote; a backslash takes the next
// character as it is. An unterminated string runs to the end.
void SkipQuoted(std::string_view text, size_t& pos) {
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos)
        if (text[pos] == '\\') ++pos;
    pos = std::min(pos + 1, text.size());
}

} // namespace

CacheControl CacheControl::FromValue(std::string_view value) {
    CacheControl directives;
    directives.Add(value);
    return directives;
}

CacheControl CacheControl::FromHead(std::string_view head, std::string_view field) {
    CacheControl directives;
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        start = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
        if (!StrEqualsNoCase(name, field)) continue;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        directives.Add(value);
    }
    return directives;
}

void CacheControl::Add(std::string_view value) {
    size_t pos = 0;
    while (pos < value.size()) {
        SkipBlanks(value, pos);
        if (pos < value.size() && value[pos] == ',') {
            ++pos;
            continue;
        }
        std::string name = StrToLower(std::string(ReadToken(value, pos)));
        SkipBlanks(value, pos);
        if (pos < value.size() && value[pos] == '=') {
            ++pos;
            SkipBlanks(value, pos);
            if (pos < value.size() && value[pos] == '"')
                SkipQuoted(value, pos);
            else
                ReadToken(value, pos);
        }
        if (!name.empty()) m_Names.push_back(std::move(name));
        // Anything else up to the next comma is not part of a directive.
        while (pos < value.size() && value[pos] != ',') ++pos;
    }
}

bool CacheControl::Has(std::string_view name) const {
    return std::any_of(m_Names.begin(), m_Names.end(),
                       [&](const std::string& known) { return StrEqualsNoCase(known, name); });
}
