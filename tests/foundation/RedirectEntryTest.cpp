/*
 * Parses redirect lines from a table, compares the three named fields and the item count, and
 * expects Write to return the same bytes.
 */
#include "foundation/RedirectEntry.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* line;
    size_t items;
    const char* target;
    const char* copy;
    const char* active;
};

// Two commas alone count as 2 items, since the last comma opens none. Five items fill three
// fields, and the two left over must still come back from Write.
const Case kCases[] = {
    {"b@x.org,1,1", 3, "b@x.org", "1", "1"},
    {"b@x.org", 1, "b@x.org", "", ""},
    {"b@x.org,0", 2, "b@x.org", "0", ""},
    {"b@x.org,0,1,", 3, "b@x.org", "0", "1"},
    {"a\xB6" "b@x.org,1,0,later,more", 5, "a,b@x.org", "1", "0"},
    {",,", 2, "", "", ""},
    {"", 0, "", "", ""},
};

TEST(RedirectEntryTest, EveryLineReadsIntoItsFieldsAndWritesBackTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        const RedirectEntry entry = RedirectEntry::Parse(c.line);
        EXPECT_EQ(entry.stored.itemCount, c.items);
        EXPECT_EQ(entry.target, c.target);
        EXPECT_EQ(entry.copy, c.copy);
        EXPECT_EQ(entry.active, c.active);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

} // namespace
