/*
 * Runs a table of sample lines through Parse, compares the item count and the named texts, then
 * expects Write to rebuild the identical line from the untouched entry.
 */
#include "foundation/NewsImportEntry.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* line;
    size_t items;
    const char* server;
    const char* password;
    const char* tls;
    const char* maxArticles;
};

// A final comma opens no further item, so a name followed by three commas counts 3. Byte B6 inside
// an item reads as a comma and is written back as B6.
const Case kCases[] = {
    {"news.x.org:563,al,secret,1,200", 5, "news.x.org:563", "secret", "1", "200"},
    {"news.x.org,al,se\xB6" "cret,0,50,later", 6, "news.x.org", "se,cret", "0", "50"},
    {"news.x.org,,,", 3, "news.x.org", "", "", ""},
    {"news.x.org,al", 2, "news.x.org", "", "", ""},
    {"", 0, "", "", "", ""},
};

TEST(NewsImportEntryTest, EveryLineReadsIntoItsFieldsAndWritesBackTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        const NewsImportEntry entry = NewsImportEntry::Parse(c.line);
        EXPECT_EQ(entry.stored.itemCount, c.items);
        EXPECT_EQ(entry.server, c.server);
        EXPECT_EQ(entry.password, c.password);
        EXPECT_EQ(entry.tls, c.tls);
        EXPECT_EQ(entry.maxArticles, c.maxArticles);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

} // namespace
