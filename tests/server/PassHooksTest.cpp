// The per-pass work of libraries above the server core.
#include "server/PassHooks.h"

#include <gtest/gtest.h>
#include <string>

TEST(PassHooks, BeginInOrderEndInReverse) {
    // Hooks stay for the process's life: they are registered once, also
    // when the test runs again, and write to a trace that outlives the test.
    static std::string trace;
    static const bool registered = [] {
        PassHooks::Register([] { trace += "a+"; }, [] { trace += "a-"; });
        PassHooks::Register([] { trace += "b+"; }, nullptr);
        PassHooks::Register(nullptr, [] { trace += "c-"; });
        return true;
    }();
    ASSERT_TRUE(registered);
    trace.clear();
    PassHooks::BeginPass();
    PassHooks::EndPass();
    EXPECT_EQ(trace, "a+b+c-a-");
}
