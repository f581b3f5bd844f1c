#include "platform/ConsoleCharset.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

struct LocaleCase {
    const char* all;
    const char* ctype;
    const char* lang;
    bool utf8;
};

TEST(ConsoleCharset, TheFirstLocaleVariableSetDecides) {
    const LocaleCase cases[] = {
        {"", "", "de_DE.UTF-8", true},       {"", "", "C.utf8", true},
        {"", "", "en_US.UTF-8@euro", true},  {"", "", "de_DE.ISO-8859-1", false},
        {"", "", "C", false},                {"", "", "", false},
        {"C", "", "C.UTF-8", false},         {"", "de_DE.UTF-8", "C", true},
        {"de_DE.utf8", "C", "C", true},
    };
    for (const LocaleCase& c : cases) {
        setenv("LC_ALL", c.all, 1);
        setenv("LC_CTYPE", c.ctype, 1);
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(platform::LocaleIsUtf8(), c.utf8) << c.all << "|" << c.ctype << "|" << c.lang;
    }
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    unsetenv("LANG");
}

// The program's Latin-1 to a UTF-8 terminal; file names in a message, which
// the system keeps in UTF-8, are no Latin-1 to convert again.
TEST(ConsoleCharset, Latin1ToUtf8KeepsWhatIsUtf8OnlyWhenAsked) {
    EXPECT_EQ(platform::Latin1ToUtf8("\xFC" "ber\r\nzwei\r"), "\xC3\xBC" "ber\nzwei\r");
    EXPECT_EQ(platform::Latin1ToUtf8("/home/j\xC3\xBCrgen: \xFC" "ber", true), "/home/j\xC3\xBCrgen: \xC3\xBC" "ber");
    EXPECT_EQ(platform::Latin1ToUtf8("/home/j\xC3\xBCrgen", false), "/home/j\xC3\x83\xC2\xBCrgen");
    // A cut or overlong sequence is Latin-1.
    EXPECT_EQ(platform::Latin1ToUtf8("\xC3", true), "\xC3\x83");
    EXPECT_EQ(platform::Latin1ToUtf8("\xC0\xAF", true), "\xC3\x80\xC2\xAF");
}

TEST(ConsoleCharset, Utf8ToLatin1RefusesWhatLatin1Lacks) {
    const struct {
        const char* typed;
        const char* latin1; // nullptr: refused
    } cases[] = {
        {"M\xC3\xBCller", "M\xFCller"},
        {"plain", "plain"},
        {"\xC2\xB6", "\xB6"},
        {"M\xFCller", "M\xFCller"},        // no UTF-8: taken as Latin-1
        {"\xE2\x82\xAC", nullptr},           // the euro sign
        {"\xF0\x9F\x98\x80", nullptr},
        {"\xED\xA0\x80", "\xED\xA0\x80"}, // a surrogate is no UTF-8
    };
    for (const auto& c : cases) {
        const std::optional<std::string> latin1 = platform::Utf8ToLatin1(c.typed);
        ASSERT_EQ(latin1.has_value(), c.latin1 != nullptr) << c.typed;
        if (c.latin1) {
            EXPECT_EQ(*latin1, c.latin1);
        }
    }
}

} // namespace
