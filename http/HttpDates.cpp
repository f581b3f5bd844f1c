#include "http/HttpDates.h"

#include "foundation/StringHelpers.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the decimal number at pos (none gives 0) and moves past it.
int ReadNumber(const std::string& s, size_t& pos) {
    int value = 0;
    while (pos < s.size() && IsDigit(s[pos]) && value < 100000) value = value * 10 + (s[pos++] - '0');
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    return value;
}

void SkipBlanks(const std::string& s, size_t& pos) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
}

// Moves past the next `separator`; false when there is none.
bool SkipPast(const std::string& s, size_t& pos, char separator) {
    const size_t found = s.find(separator, pos);
    if (found == std::string::npos) return false;
    pos = found + 1;
    return true;
}

std::tm UtcFields(int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm fields{};
    gmtime_r(&t, &fields);
    return fields;
}

std::tm LocalFields(int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm fields{};
    localtime_r(&t, &fields);
    return fields;
}

} // namespace

std::string FormatHttpDate(int64_t time) {
    const std::tm f = UtcFields(time);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[f.tm_wday % 7], f.tm_mday,
                  kMonths[f.tm_mon % 12], f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
    return text;
}

bool ParseHttpDate(const std::string& text, int64_t& time) {
    size_t pos = text.find_first_not_of(" \t\"");
    if (pos == std::string::npos) return false;
    char separator = '-';
    if (IsLetter(text[pos])) {
        if (!SkipPast(text, pos, ' ')) return false;
        SkipBlanks(text, pos);
        separator = ' ';
    }
    std::tm fields{};
    fields.tm_mday = ReadNumber(text, pos);
    if (SkipPast(text, pos, separator)) SkipBlanks(text, pos);
    int month = -1;
    for (int m = 0; m < 12 && pos + 3 <= text.size(); ++m)
        if (StrCompareNoCase(text.substr(pos, 3), kMonths[m], 3) == 0) month = m;
    if (month < 0) return false;
    fields.tm_mon = month;
    if (!SkipPast(text, pos, separator)) return false;
    const int year = ReadNumber(text, pos);
    // Dates before 1970 have no time value; this also refuses two-digit years.
    if (year < 1970) return false;
    fields.tm_year = year - 1900;
    if (!SkipPast(text, pos, ' ')) return false;
    fields.tm_hour = ReadNumber(text, pos);
    if (!SkipPast(text, pos, ':')) return false;
    fields.tm_min = ReadNumber(text, pos);
    if (!SkipPast(text, pos, ':')) return false;
    fields.tm_sec = ReadNumber(text, pos);
    const std::time_t result = timegm(&fields);
    if (result == static_cast<std::time_t>(-1)) return false;
    time = result;
    return true;
}

std::string TimeZoneSuffix(int64_t time) {
    const long offset = LocalFields(time).tm_gmtoff;
    const long minutes = std::labs(offset) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02ld%02ld", offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
    return text;
}

std::string AccessLogTime(int64_t time) {
    const std::tm f = LocalFields(time);
    char text[128];
    std::snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d %s]", f.tm_mday, kMonths[f.tm_mon % 12],
                  f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec, TimeZoneSuffix(time).c_str());
    return text;
}
