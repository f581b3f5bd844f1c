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

} // namespace
