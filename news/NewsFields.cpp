/*
 * Stateless helpers for the news store's text files, so calls need no order. The splitters cut a
 * line into fields, the number parsers read such fields, and the last three functions check or
 * tidy text before it becomes a folder name, an overview field or a posted article.
 */
#include "news/NewsFields.h"

#include "foundation/StringHelpers.h"

#include <cstdint>
#include <limits>

namespace news {

std::vector<std::string> SplitListFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        char end = ' ';
        if (line[pos] == '"') {
            end = '"';
            ++pos;
        }
        // The blank after a closing quote is not skipped: `"a b" c` gives `a b`, an empty field
        // and `c`.
        const size_t stop = line.find(end, pos);
        if (stop == std::string::npos) {
            fields.push_back(line.substr(pos));
            break;
        }
        fields.push_back(line.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return fields;
}

std::vector<std::string> SplitOverviewFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t stop = line.find('\t', pos);
        if (stop == std::string::npos) {
            fields.push_back(line.substr(pos));
            break;
        }
        fields.push_back(line.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return fields;
}

bool IsCommentLine(const std::string& line) {
    return (!line.empty() && (line[0] == '#' || line[0] == ';')) || line.compare(0, 2, "//") == 0;
}

uint64_t LeadingNumber(const std::string& text) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so nothing wraps: kMax ends in 7, so with value at kMax / 10
        // a digit 7 still fits, while 8 lowers the bound by one and returns kMax.
        if (value > (kMax - digit) / 10) return kMax;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t ArticleNumber(const std::string& text) {
    // Eighteen digits stay below LeadingNumber's cap; a 19-digit text gives 0 even where its value
    // would fit.
    if (text.empty() || text.size() > 18) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    return LeadingNumber(text);
}

bool IsSafeGroupName(const std::string& name) {
    if (name.empty() || name[0] == '.' || name.find("..") != std::string::npos) return false;
    // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not negative and pass the 0x21 test.
    for (unsigned char c : name)
        if (c < 0x21 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

std::string OverviewField(const std::string& value, size_t limit) {
    std::string field = value.substr(0, limit);
    for (char& c : field)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return field;
}

bool HoldsNulOrBareCr(const std::string& text) {
    // A CR that ends the whole text has no LF to meet: it stands alone too.
    return text.find('\0') != std::string::npos || StrFindLoneCr(text) != std::string::npos ||
           (!text.empty() && text.back() == '\r');
}

} // namespace news
