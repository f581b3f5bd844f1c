#include "server/PublicSuffixes.h"

#include "foundation/StringHelpers.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace {

// Under a country's two-letter domain, the second-level labels under which
// names are commonly registered ("co.uk", "com.au", "ne.jp").
constexpr std::array<std::string_view, 16> kCommonSecondLevels = {
    "ac", "co", "com", "edu", "go", "gob", "gov", "ltd", "mil", "ne", "net", "nom", "or", "org", "plc", "sch"};

// The offsets at which the name's labels start; empty when a label is
// empty (a leading dot, two dots in a row).
std::vector<size_t> LabelStarts(const std::string& name) {
    std::vector<size_t> starts;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const size_t end = dot == std::string::npos ? name.size() : dot;
        if (end == start) return {};
        starts.push_back(start);
        if (dot == std::string::npos) return starts;
        start = dot + 1;
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

PublicSuffixes PublicSuffixes::FromText(std::string_view text) {
    PublicSuffixes suffixes;
    suffixes.m_FromList = true;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // A rule is the line's first word; the rest, and lines of comment, say nothing.
        const size_t end = line.find_first_of(" \t\r");
        std::string rule = StrToLower(line.substr(0, end));
        if (rule.empty() || rule.starts_with("//")) continue;
        if (rule.starts_with("!"))
            suffixes.m_Exceptions.insert(rule.substr(1));
        else if (rule.starts_with("*."))
            suffixes.m_Wildcards.insert(rule.substr(2));
        else
            suffixes.m_Rules.insert(std::move(rule));
    }
    return suffixes;
}

PublicSuffixes PublicSuffixes::FromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return PublicSuffixes();
    std::ostringstream text;
    text << file.rdbuf();
    PublicSuffixes suffixes = FromText(text.str());
    // A list without a rule is no list (an empty or a truncated file).
    if (suffixes.m_Rules.empty()) return PublicSuffixes();
    return suffixes;
}

const PublicSuffixes& PublicSuffixes::Process() {
    static const PublicSuffixes suffixes = FromFile(kListPath);
    return suffixes;
}

std::string PublicSuffixes::RegistrableDomain(std::string_view given) const {
    std::string name = StrToLower(std::string(given));
    if (name.ends_with('.')) name.pop_back();
    // An IPv6 address, or an IPv4 one in any of its forms: no top-level
    // domain starts with a digit.
    if (name.find(':') != std::string::npos) return {};
    const std::vector<size_t> starts = LabelStarts(name);
    if (starts.size() < 2 || IsDigit(name[starts.back()])) return {};
    const size_t suffix = m_FromList ? ListSuffixLabels(name, starts) : BuiltInSuffixLabels(name, starts);
    if (suffix >= starts.size()) return {};
    return name.substr(starts[starts.size() - suffix - 1]);
}

size_t PublicSuffixes::ListSuffixLabels(const std::string& name, const std::vector<size_t>& starts) const {
    const size_t labels = starts.size();
    // An exception names a registrable domain: its suffix is the rest of it.
    for (size_t i = 0; i < labels; ++i)
        if (m_Exceptions.count(name.substr(starts[i]))) return labels - i - 1;
    // Else the longest rule that matches, from the whole name down.
    for (size_t i = 0; i < labels; ++i) {
        if (m_Rules.count(name.substr(starts[i]))) return labels - i;
        if (i + 1 < labels && m_Wildcards.count(name.substr(starts[i + 1]))) return labels - i;
    }
    return 1;
}

size_t PublicSuffixes::BuiltInSuffixLabels(const std::string& name, const std::vector<size_t>& starts) {
    const size_t labels = starts.size();
    const std::string_view top = std::string_view(name).substr(starts[labels - 1]);
    if (labels < 2 || top.size() != 2) return 1;
    const std::string_view second =
        std::string_view(name).substr(starts[labels - 2], starts[labels - 1] - 1 - starts[labels - 2]);
    return std::find(kCommonSecondLevels.begin(), kCommonSecondLevels.end(), second) != kCommonSecondLevels.end()
               ? 2
               : 1;
}
