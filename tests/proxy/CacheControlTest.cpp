#include "proxy/CacheControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CacheControl, DirectivesAreNamesOfACommaList) {
    const struct {
        const char* value;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    } cases[] = {
        {"max-age=0, private", {"max-age", "private"}, {"public", "no-store"}},
        {"  NO-Store ,,", {"no-store"}, {"no-cache"}},
        {"no-cache=\"Set-Cookie, private\", public", {"no-cache", "public"}, {"private", "set-cookie"}},
        {"a=\"x\\\"private\\\"\", b", {"a", "b"}, {"private"}},
        {"a=\"unterminated, private", {"a"}, {"private"}},
        {"a=\"ends in a backslash\\", {"a"}, {}},
        {"private = \"x\" junk, public", {"private", "public"}, {"junk"}},
        {"=, ,=x", {}, {"x", ""}},
        // A name ends at the first byte no token holds; the rest up to the comma is no directive.
        {"no-store;x", {"no-store"}, {"x", "no-store;x"}},
        {"No-Cache/1, private(x)", {"no-cache", "private"}, {}},
        {"max-age=5;no-store, public", {"max-age", "public"}, {"no-store"}},
        {"", {}, {"private"}},
    };
    for (const auto& c : cases) {
        const CacheControl directives = CacheControl::FromValue(c.value);
        for (const char* name : c.present) EXPECT_TRUE(directives.Has(name)) << c.value << " / " << name;
        for (const char* name : c.absent) EXPECT_FALSE(directives.Has(name)) << c.value << " / " << name;
    }
}

TEST(CacheControl, EveryLineOfTheFieldInAHeadCounts) {
    const std::string head = "HTTP/1.1 200 OK\r\nX-Cache-Control: private\r\ncache-control: max-age=5\r\n"
                             "Pragma: no-cache\r\nCACHE-CONTROL : no-store\r\n\r\n";
    const CacheControl directives = CacheControl::FromHead(head, "Cache-Control");
    EXPECT_TRUE(directives.Has("max-age"));
    EXPECT_TRUE(directives.Has("no-store"));
    EXPECT_FALSE(directives.Has("private"));
    EXPECT_FALSE(directives.Has("no-cache"));
    EXPECT_TRUE(CacheControl::FromHead(head, "Pragma").Has("no-cache"));
}

} // namespace
