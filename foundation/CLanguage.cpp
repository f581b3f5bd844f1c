#include "foundation/CLanguage.h"

#include "foundation/CStdFile.h"
#include "platform/FileSystem.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Lines longer than this are split; the rest is read as a line of its own.
constexpr uint32_t kLineBuffer = 2048;

// The table is reached through a pointer that is never freed, so a lookup from
// another object's destructor at process exit still finds a valid (possibly
// empty) table. The entries themselves go with the last handle.
std::vector<LanguageEntry>& Table() {
    static auto* table = new std::vector<LanguageEntry>;
    return *table;
}

// Handles are made and destroyed by one thread at a time while no other thread
// reads texts (the daemon's main thread, the library's load and unload).
int32_t g_handleCount = 0;

std::string& PathOverride() {
    static auto* path = new std::string;
    return *path;
}

// atol: leading white space, optional sign, digits up to the first other byte;
// out-of-range values saturate.
int32_t ParseNumber(const char* line) {
    long long value = std::strtoll(line, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Backslash followed by 'n' stands for a line break; other backslashes stay.
std::string ExpandLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += "\r\n";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void ParseLine(const char* line) {
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';') return;
    const char* blank = std::strchr(line, ' ');
    if (blank == nullptr || blank == line) return;
    int32_t number = ParseNumber(line);
    if (number == 0) return;
    Table().push_back({number, ExpandLineBreaks(blank + 1)});
}

// The printf conversions of a text in order, each as written ("%i", "%.128s",
// "%%"), so that a replacement can be checked against its default.
std::vector<std::string_view> Conversions(std::string_view text) {
    static constexpr std::string_view kFlags = "-+ #0'";
    static constexpr std::string_view kLengths = "hlLqjztI";
    std::vector<std::string_view> found;
    size_t i = 0;
    while ((i = text.find('%', i)) != std::string_view::npos) {
        size_t start = i++;
        if (i < text.size() && text[i] == '%') {
            found.push_back(text.substr(start, 2));
            ++i;
            continue;
        }
        auto skip = [&](auto accept) {
            while (i < text.size() && accept(text[i])) ++i;
        };
        auto isDigitOrStar = [](char c) { return (c >= '0' && c <= '9') || c == '*' || c == '$'; };
        skip([&](char c) { return kFlags.find(c) != std::string_view::npos || isDigitOrStar(c); });
        if (i < text.size() && text[i] == '.') {
            ++i;
            skip(isDigitOrStar);
        }
        skip([&](char c) { return kLengths.find(c) != std::string_view::npos || (c >= '0' && c <= '9'); });
        if (i < text.size()) ++i; // the conversion letter
        found.push_back(text.substr(start, i - start));
    }
    return found;
}

bool SameConversions(const char* replacement, const char* defaultText) {
    return Conversions(replacement) == Conversions(defaultText != nullptr ? defaultText : "");
}

} // namespace

void DestroyLanguageEntries(LanguageEntry* first, LanguageEntry* end) {
    for (LanguageEntry* entry = first; entry != end; ++entry) std::string().swap(entry->text);
}

CLanguage::CLanguage() {
    if (g_handleCount++ == 0) LoadTexts();
}

CLanguage::~CLanguage() {
    if (g_handleCount-- == 1) {
        auto& table = Table();
        DestroyLanguageEntries(table.data(), table.data() + table.size());
        table.clear();
        table.shrink_to_fit();
    }
}

const char* CLanguage::GetText(int32_t number, const char* defaultText) {
    for (const LanguageEntry& entry : Table()) {
        if (entry.number != number) continue;
        return SameConversions(entry.text.c_str(), defaultText) ? entry.text.c_str() : defaultText;
    }
    return defaultText;
}

bool CLanguage::LoadTexts() {
    std::string path = TextFilePath();
    if (!platform::FileExists(platform::NativePath(path))) return false;
    CStdFile file(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file.IsOpen()) return false;
    char line[kLineBuffer];
    while (!file.IsEof()) {
        file.ReadLine(line, sizeof line);
        ParseLine(line);
    }
    return true;
}

void CLanguage::SetTextFilePath(const std::string& path) { PathOverride() = path; }

std::string CLanguage::TextFilePath() {
    const std::string& path = PathOverride();
    return path.empty() ? platform::ProgramFolder() + "/Texte.dat" : path;
}
