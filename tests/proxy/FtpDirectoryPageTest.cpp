/*
 * Checks the HTML page that BuildDirectoryPage makes from a parsed FTP listing, once as a whole
 * against a golden file and then by searching for single fragments. Raw listing lines go through
 * ParseListLine into entries, View puts those entries together with a path and port, and the
 * finished page comes back as one string. The entries point into text held by the Listing, so that
 * object has to outlive the building of the page.
 */
#include "proxy/FtpDirectoryPage.h"
#include "support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Listing lines parsed into entries that point into the lines.
class Listing {
public:
    // Lines are parsed only after they have been moved into lines_, because the entries point into
    // the text they were read from. A line ParseListLine refuses is dropped without a failure, so
    // a mistyped test line shows up as a missing row.
    explicit Listing(std::vector<std::string> lines) : lines_(std::move(lines)) {
        for (const std::string& line : lines_) {
            FtpListEntry entry;
            if (ParseListLine(entry, line.data(), static_cast<int32_t>(line.size()))) entries.push_back(entry);
        }
    }
    std::vector<FtpListEntry> entries;

private:
    // Must stay unchanged once entries is filled: growing the vector could move short strings and
    // leave the entries pointing at freed text. A copied Listing would likewise have entries
    // pointing into the source's lines.
    std::vector<std::string> lines_;
};

// Path, port and entries are what the tests vary; host, user and the rest are fixed, so expected
// links can be spelled out in full.
FtpDirectoryView View(const std::string& path, uint16_t port, const std::vector<FtpListEntry>& entries) {
    return FtpDirectoryView{"192.0.2.10", port, "anna", path, "ixta.intern", entries};
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class FtpDirectoryPage : public ::testing::Test {
protected:
    // The date column shows local time; the golden page was made in UTC.
    const ScopedTimeZone zone_{"UTC0"};
};

TEST_F(FtpDirectoryPage, MatchesTheGoldenPage) {
    const Listing listing({
        "drwxr-xr-x   2 anna staff      4096 Mar 15  2001 x.zip",
        "-rw-r--r--   1 anna staff    812345 Feb 03  2003 Archive.ZIP",
        "-rw-r--r--   1 anna staff        17 Jan 01  2004 Makefile",
        "-rw-r--r--   1 anna staff         5 Jan 01  2004 <b>x",
        "02-28-69  12:05AM                 2048 old.txt",
    });
    const std::string page = BuildDirectoryPage(View("/pub/", 2121, listing.entries));
    const std::string goldenPath = std::string(IXTA_TEST_SOURCE_DIR) + "/proxy/golden/FtpDirectory.html";
    // IXTA_UPDATE_GOLDEN=1 writes the page as the new golden file, to be read over before it is committed.
    if (std::getenv("IXTA_UPDATE_GOLDEN")) std::ofstream(goldenPath, std::ios::binary) << page;
    // The writing stream above is a temporary that closes at the end of its statement, so an
    // update run reads back what it just wrote. Binary mode on both sides keeps the page's CR LF
    // line ends comparable.
    std::ifstream golden(goldenPath, std::ios::binary);
    ASSERT_TRUE(golden) << "golden page missing";
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(page, expected.str());
}

TEST_F(FtpDirectoryPage, NamesAreEscapedInTheTextAndEncodedInLinks) {
    const Listing listing({"-rw-r--r--   1 a b 5 Jan 01  2004 <b>x\" onclick=\"y", "-rw-r--r--   1 a b 5 Jan 01  2004 a b&c"});
    const std::string page = BuildDirectoryPage(View("/<p>/", 21, listing.entries));
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("\" onclick"), std::string::npos);
    EXPECT_NE(page.find(">&lt;b&gt;x&quot; onclick=&quot;y</a>"), std::string::npos);
    // Path segments are percent-encoded while the slashes between them stay: "<p>" becomes
    // %3Cp%3E, the quote %22, the blank %20 and "=" %3D.
    EXPECT_NE(page.find("href=\"ftp://anna@192.0.2.10/%3Cp%3E/%3Cb%3Ex%22%20onclick%3D%22y\""), std::string::npos);
    EXPECT_NE(page.find("href=\"ftp://anna@192.0.2.10/%3Cp%3E/a%20b%26c\">a b&amp;c</a>"), std::string::npos);
    // The heading is text and no link, so the path is HTML-escaped here rather than
    // percent-encoded.
    EXPECT_NE(page.find("<div>ftp://192.0.2.10/&lt;p&gt;/</div>"), std::string::npos);
}

TEST_F(FtpDirectoryPage, ParentRowAndPortFollowThePath) {
    const Listing plain({"-rw-r--r--   1 a b 5 Jan 01  2004 f"});
    // At the top no row leads up, and port 21 is not shown.
    const std::string top = BuildDirectoryPage(View("/", 21, plain.entries));
    EXPECT_EQ(top.find("dirup.gif"), std::string::npos);
    EXPECT_EQ(top.find("192.0.2.10:21"), std::string::npos);
    EXPECT_NE(top.find("href=\"ftp://anna@192.0.2.10/f\""), std::string::npos);
    // One level down the row leads to the host alone.
    const std::string pub = BuildDirectoryPage(View("/pub/", 21, plain.entries));
    EXPECT_NE(pub.find("dirup.gif\" border=\"0\" alt=\"Directory\"></td>\r\n          <td align=\"left\" nowrap><a "
                       "href=\"ftp://anna@192.0.2.10\">..</a>"),
              std::string::npos);
    // The parent is the path without its last segment: "/a/b/" leads to "/a", with no slash at the
    // end.
    const std::string deeper = BuildDirectoryPage(View("/a/b/", 21, plain.entries));
    EXPECT_NE(deeper.find("href=\"ftp://anna@192.0.2.10/a\">..</a>"), std::string::npos);
    // A listing with its own "." and ".." gets no second parent row, and "." none at all.
    const Listing dots({"drwxr-xr-x   2 a b 5 Jan 01  2004 .", "drwxr-xr-x   2 a b 5 Jan 01  2004 .."});
    const std::string listed = BuildDirectoryPage(View("/a/b/", 2121, dots.entries));
    EXPECT_EQ(Count(listed, "dirup.gif"), 1u);
    // One right-aligned row in all means that "." left nothing behind and ".." is the only entry
    // shown.
    EXPECT_EQ(Count(listed, "<tr align=\"right\">"), 1u);
    EXPECT_NE(listed.find("href=\"ftp://anna@192.0.2.10:2121/a\">..</a>"), std::string::npos);
    // At the top even a ".." sent by the server is left out.
    EXPECT_EQ(BuildDirectoryPage(View("/", 21, dots.entries)).find("dirup.gif"), std::string::npos);
}

TEST_F(FtpDirectoryPage, IconsFollowTheExtensionWithoutRegardToCase) {
    struct Case {
        const char* line;
        const char* icon;
    };
    // The directory x.zip keeps the folder icon, as the entry's kind outranks its extension.
    // main.cc guards against matching only the start of an extension, which would give it the icon
    // of "c".
    const Case cases[] = {
        {"-rw-r--r--   1 a b 5 Jan 01  2004 Archive.ZIP", "compressed.gif\" border=\"0\" alt=\"Compressed\""},
        {"-rw-r--r--   1 a b 5 Jan 01  2004 Makefile", "unknown.gif\" border=\"0\" alt=\"Unknown\""},
        {"drwxr-xr-x   1 a b 5 Jan 01  2004 x.zip", "dir.gif\" border=\"0\" alt=\"Directory\""},
        {"-rw-r--r--   1 a b 5 Jan 01  2004 clip.MPEG", "movie.gif\" border=\"0\" alt=\"Moveie\""},
        {"-rw-r--r--   1 a b 5 Jan 01  2004 main.c", "c.gif\" border=\"0\" alt=\"C-Source\""},
        {"-rw-r--r--   1 a b 5 Jan 01  2004 main.cc", "unknown.gif"},
        {"-rw-r--r--   1 a b 5 Jan 01  2004 photo.TIFF", "image2.gif"},
    };
    for (const Case& c : cases) {
        const Listing listing({c.line});
        EXPECT_NE(BuildDirectoryPage(View("/", 21, listing.entries)).find(c.icon), std::string::npos) << c.line;
    }
}

} // namespace
