#include "foundation/PatternMatch.h"

#include <cstring>
#include <locale>
#include <regex>

namespace {

// One pattern element that consumes a text byte; WildcardMatch handles '*' itself.
class WildcardElement {
public:
    // Parses the element at pattern, which must not be at its end or at a '*'.
    explicit WildcardElement(const char* pattern) : begin_(pattern) {}

    // True when the element matches the text byte c (c is not the terminator).
    // Sets next_ to the pattern position behind the element.
    bool Matches(char c) {
        switch (*begin_) {
        case '?':
            next_ = begin_ + 1;
            return true;
        case '[':
            return SetMatches(static_cast<signed char>(c));
        case '\\':
            if (begin_[1] != '\0') {
                next_ = begin_ + 2;
                return begin_[1] == c;
            }
            [[fallthrough]];
        default:
            next_ = begin_ + 1;
            return *begin_ == c;
        }
    }

    const char* Next() const { return next_; }

private:
    // Ranges compare bytes as signed 8-bit values; a '-' takes the byte after
    // it as the upper bound whatever it is, even ']'.
    bool SetMatches(signed char c) {
        const char* p = begin_ + 1;
        const bool negated = *p == '^';
        if (negated)
            ++p;
        bool member = false;
        bool havePrevious = false;
        signed char previous = 0;
        for (; *p != '\0' && *p != ']'; ++p) {
            if (*p == '-' && p[1] != '\0') {
                const signed char upper = static_cast<signed char>(*++p);
                if (havePrevious && previous <= c && c <= upper)
                    member = true;
                previous = upper;
            } else {
                previous = static_cast<signed char>(*p);
                if (previous == c)
                    member = true;
            }
            havePrevious = true;
        }
        next_ = (*p == ']') ? p + 1 : p;
        return member != negated;
    }

    const char* begin_;
    const char* next_ = nullptr;
};

std::regex Compile(const std::string& pattern, std::regex::flag_type flags) {
    // The classic locale keeps case folding to ASCII letters, whatever the
    // process locale is.
    std::regex re;
    re.imbue(std::locale::classic());
    re.assign(pattern, flags | std::regex::ECMAScript);
    return re;
}

// A failure of the matcher itself (not of the pattern) counts as no match.
bool Search(const char* begin, const char* end, std::cmatch& match, const std::regex& re) {
    try {
        return std::regex_search(begin, end, match, re);
    } catch (const std::regex_error&) {
        return false;
    }
}

} // namespace

int WildcardMatch(const char* text, const char* pattern) {
    const char* t = text;
    const char* p = pattern;
    const char* starPattern = nullptr; // behind the last '*' seen
    const char* starText = nullptr;    // where that star began to match

    for (;;) {
        bool matched;
        if (*p == '\0') {
            if (*t == '\0')
                return 1;
            matched = false;
        } else if (*p == '*') {
            if (p[1] == '\0')
                return 1;
            starPattern = ++p;
            starText = t;
            continue;
        } else if (*t == '\0') {
            if (*p == '?')
                return 0;
            matched = false;
        } else {
            WildcardElement element(p);
            matched = element.Matches(*t);
            if (matched) {
                p = element.Next();
                ++t;
            }
        }
        if (matched)
            continue;
        if (starPattern == nullptr || *starText == '\0' || *++starText == '\0')
            return 0;
        t = starText;
        p = starPattern;
    }
}

const char* RegexFind(const char* text, const char* pattern) {
    const size_t length = std::strlen(text);
    if (length > kMaxRegexText)
        return nullptr;
    const std::regex re = Compile(pattern, std::regex::icase);
    std::cmatch match;
    if (!Search(text, text + length, match, re))
        return nullptr;
    return text + match.position(0);
}

bool RegexListMatch(const std::vector<std::string>& patterns, const std::string& text) {
    if (text.size() > kMaxRegexText)
        return false;
    for (const auto& pattern : patterns) {
        const std::regex re = Compile(pattern, {});
        std::cmatch match;
        if (Search(text.data(), text.data() + text.size(), match, re))
            return true;
    }
    return false;
}
