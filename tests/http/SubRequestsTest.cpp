#include "http/SubRequests.h"

#include <gtest/gtest.h>

TEST(SubRequests, SourceCountsAsOwnOnlyWhileItsTicketIsHeld) {
    EXPECT_EQ(SubRequestDepth("127.0.0.1", 40001), 0u);
    {
        SubRequestTicket outer;
        outer.Issue("127.0.0.1", 40001, 0);
        SubRequestTicket inner;
        inner.Issue("127.0.0.1", 40002, SubRequestDepth("127.0.0.1", 40001));
        EXPECT_EQ(SubRequestDepth("127.0.0.1", 40001), 1u);
        EXPECT_EQ(SubRequestDepth("127.0.0.1", 40002), 2u);
        // The same port on another address is somebody else.
        EXPECT_EQ(SubRequestDepth("127.0.0.2", 40001), 0u);
        inner.Release();
        EXPECT_EQ(SubRequestDepth("127.0.0.1", 40002), 0u);
        // A ticket issued again gives up its old source.
        outer.Issue("127.0.0.1", 40003, 0);
        EXPECT_EQ(SubRequestDepth("127.0.0.1", 40001), 0u);
        EXPECT_EQ(SubRequestDepth("127.0.0.1", 40003), 1u);
    }
    EXPECT_EQ(SubRequestDepth("127.0.0.1", 40003), 0u);
}
