// The per-pass work of libraries above the server core.
#include "server/PassHooks.h"

#include <gtest/gtest.h>
#include <string>

TEST(PassHooks, BeginInOrderEndInReverse) {
    std::string trace;
    PassHooks::Register([&] { trace += "a+"; }, [&] { trace += "a-"; });
    PassHooks::Register([&] { trace += "b+"; }, nullptr);
    PassHooks::Register(nullptr, [&] { trace += "c-"; });
    PassHooks::BeginPass();
    PassHooks::EndPass();
    EXPECT_EQ(trace, "a+b+c-a-");
}
