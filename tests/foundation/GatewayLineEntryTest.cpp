/*
 * Reads gateway lines into their port, host and rights fields and checks that Write returns each
 * one unchanged, also when it has fewer or more items than fields.
 */
#include "foundation/GatewayLineEntry.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* line;
    size_t items;
    const char* localPort;
    const char* targetHost;
    const char* targetPort;
    const char* noRightsCheck;
};

// Spaces around a host are kept. The comma that ends the third line opens no fifth item, yet Write
// must put it back, as it must the unnamed item "later".
const Case kCases[] = {
    {"8001,intranet,80,1", 4, "8001", "intranet", "80", "1"},
    {"8001, DNS ,80", 3, "8001", " DNS ", "80", ""},
    {"8001,h\xB6x,80,0,", 4, "8001", "h,x", "80", "0"},
    {"8001,h,80,0,later", 5, "8001", "h", "80", "0"},
    {"8001,h", 2, "8001", "h", "", ""},
    {"", 0, "", "", "", ""},
};

TEST(GatewayLineEntryTest, EveryLineReadsIntoItsFieldsAndWritesBackTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        const GatewayLineEntry entry = GatewayLineEntry::Parse(c.line);
        EXPECT_EQ(entry.stored.itemCount, c.items);
        EXPECT_EQ(entry.localPort, c.localPort);
        EXPECT_EQ(entry.targetHost, c.targetHost);
        EXPECT_EQ(entry.targetPort, c.targetPort);
        EXPECT_EQ(entry.noRightsCheck, c.noRightsCheck);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

} // namespace
