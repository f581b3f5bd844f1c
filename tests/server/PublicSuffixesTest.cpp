/*
 * Checks how a host name is cut down to its registrable domain, the public suffix plus one label.
 * The rules come from a text, a file or the process's own list, and FromList tells whether a list
 * was in use or the built-in fallback. The same table helper runs against each source, so names
 * that appear in several tests show where list and fallback must agree.
 */
#include "server/PublicSuffixes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A few rules as the list writes them: plain suffixes, a wildcard with its
// exception, a private suffix, comments and a rule followed by more words.
const char* const kList = R"(// ===BEGIN ICANN DOMAINS===
uk
co.uk
com
au
com.au
// ck : a wildcard, and its one exception
*.ck
!www.ck
jp
kobe.jp
*.kobe.jp
!city.kobe.jp
// ===BEGIN PRIVATE DOMAINS===
github.io   more words after the rule
)";

// An empty domain means that the name has no registrable domain.
struct Case {
    const char* name;
    const char* domain;
};

// Reports the failing name with each mismatch, since all cases share this one line.
void ExpectDomains(const PublicSuffixes& suffixes, std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(suffixes.RegistrableDomain(c.name), c.domain) << c.name;
}

} // namespace

TEST(PublicSuffixes, TheRegistrableDomainByTheListNeverASuffix) {
    const PublicSuffixes suffixes = PublicSuffixes::FromText(kList);
    ASSERT_TRUE(suffixes.FromList());
    ExpectDomains(suffixes, {
                                {"deadshop.co.uk", "deadshop.co.uk"},
                                {"www.deadshop.co.uk", "deadshop.co.uk"},
                                {"x.com.au", "x.com.au"},
                                {"a.b.x.com.au", "x.com.au"},
                                {"host.github.io", "host.github.io"},
                                {"Deep.Host.GitHub.IO", "host.github.io"},
                                // A final dot names the same domain.
                                {"deadshop.com.", "deadshop.com"},
                                {"www.deadshop.com.", "deadshop.com"},
                                // Right below a top-level domain, a name is its own domain.
                                {"example.com", "example.com"},
                                // No rule: the last label is the suffix.
                                {"www.dead.example", "dead.example"},
                                // A suffix itself is nobody's domain.
                                {"co.uk", ""},
                                {"co.uk.", ""},
                                {"github.io", ""},
                                {"com", ""},
                                // Every label under a wildcard is a suffix, but its exception.
                                {"anything.ck", ""},
                                {"shop.anything.ck", "shop.anything.ck"},
                                {"www.ck", "www.ck"},
                                {"a.www.ck", "www.ck"},
                                {"x.y.kobe.jp", "x.y.kobe.jp"},
                                {"city.kobe.jp", "city.kobe.jp"},
                                {"www.city.kobe.jp", "city.kobe.jp"},
                                // Addresses, single labels and malformed names have none.
                                {"192.0.2.1", ""},
                                {"0x7f.1", ""},
                                {"127.1", ""},
                                {"::1", ""},
                                {"[::1]", ""},
                                {"localhost", ""},
                                {"localhost.", ""},
                                {"", ""},
                                {".", ""},
                                {".co.uk", ""},
                                {"a..co.uk", ""},
                            });
}

TEST(PublicSuffixes, WithoutTheListTheCommonSecondLevelLabelsAreSuffixes) {
    // A file that can't be opened is no error for the caller; the object still answers, by the
    // fallback.
    const PublicSuffixes suffixes = PublicSuffixes::FromFile("/nonexistent/public_suffix_list.dat");
    EXPECT_FALSE(suffixes.FromList());
    ExpectDomains(suffixes, {
                                {"deadshop.co.uk", "deadshop.co.uk"},
                                {"www.deadshop.co.uk", "deadshop.co.uk"},
                                {"x.com.au", "x.com.au"},
                                {"shop.ne.jp", "shop.ne.jp"},
                                {"co.uk", ""},
                                {"www.example.de", "example.de"},
                                {"www.co.example", "co.example"},
                                {"deadshop.com.", "deadshop.com"},
                                {"192.0.2.1", ""},
                                {"localhost", ""},
                            });
}

TEST(PublicSuffixes, AFileIsReadAsItsTextAndAnEmptyOneIsNoList) {
    const std::string path = ::testing::TempDir() + "public_suffixes_test.dat";
    {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before it is read. Binary mode keeps the CR LF endings as written, and a CR left on
        // a rule would keep co.uk from matching.
        std::ofstream(path, std::ios::binary) << "// comment\r\nco.uk\r\n*.ck\r\n";
    }
    const PublicSuffixes read = PublicSuffixes::FromFile(path);
    EXPECT_TRUE(read.FromList());
    EXPECT_EQ(read.RegistrableDomain("www.shop.co.uk"), "shop.co.uk");
    // The wildcard makes x.ck a suffix, so the domain needs one label more.
    EXPECT_EQ(read.RegistrableDomain("shop.x.ck"), "shop.x.ck");
    {
        // Opening the file again empties it, so the rules written above are gone.
        std::ofstream(path, std::ios::binary) << "// nothing but comments\n";
    }
    // What counts is a rule, not a readable file: with comments alone FromList stays false.
    EXPECT_FALSE(PublicSuffixes::FromFile(path).FromList());
    std::remove(path.c_str());
}

// The list the machine has, when it has one.
TEST(PublicSuffixes, TheProcesssListKnowsTheCommonSuffixes) {
    const PublicSuffixes& suffixes = PublicSuffixes::Process();
    // These names must come out the same with and without a list, so they hold on any machine.
    ExpectDomains(suffixes, {
                                {"deadshop.co.uk", "deadshop.co.uk"},
                                {"x.com.au", "x.com.au"},
                                {"co.uk", ""},
                                {"deadshop.com.", "deadshop.com"},
                            });
    // github.io is a suffix only by a rule of the list, so the question is put only when a list
    // was loaded.
    if (suffixes.FromList()) {
        EXPECT_EQ(suffixes.RegistrableDomain("host.github.io"), "host.github.io");
    }
}
