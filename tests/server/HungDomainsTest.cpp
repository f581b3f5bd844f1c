/*
 * Checks the record of domains whose names hang in look-ups. Hung notes a name under its domain,
 * Holds tells whether enough distinct names hung lately, and Answered wipes the domain's names.
 * The constructor takes the number of domains kept, how long a name counts and how many names are
 * needed. Times are passed in, so the tests never wait.
 */
#include "server/HungDomains.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;

namespace {
// An arbitrary fixed point; only the distances from it matter.
const HungDomains::Moment start{};
}

TEST(HungDomains, ADomainHangsOnlyOnceSeveralDistinctNamesOfItHung) {
    HungDomains domains(16, 30s, 3);
    // One name, however often it hangs, says nothing of the others.
    for (int i = 0; i < 5; ++i) domains.Hung("slow.example", "www.slow.example", start + std::chrono::seconds(i));
    EXPECT_FALSE(domains.Holds("slow.example", start + 5s));
    domains.Hung("slow.example", "a.slow.example", start + 6s);
    EXPECT_FALSE(domains.Holds("slow.example", start + 6s));
    domains.Hung("slow.example", "b.slow.example", start + 7s);
    EXPECT_TRUE(domains.Holds("slow.example", start + 7s));
    EXPECT_FALSE(domains.Holds("other.example", start + 7s));
    // Each name counts for its own time: the first lapses 30 s after it hung last.
    EXPECT_TRUE(domains.Holds("slow.example", start + 33s));
    // The first name hung last at 4 s, so it lapses at 34 s exactly and leaves two of the three
    // needed.
    EXPECT_FALSE(domains.Holds("slow.example", start + 34s));
}

TEST(HungDomains, AnAnswerOfTheDomainClearsIt) {
    HungDomains domains(16, 30s, 3);
    for (const char* name : {"a.dead.example", "b.dead.example", "c.dead.example"})
        domains.Hung("dead.example", name, start);
    ASSERT_TRUE(domains.Holds("dead.example", start + 1s));
    domains.Answered("dead.example");
    EXPECT_FALSE(domains.Holds("dead.example", start + 1s));
    // It counts its names afresh.
    domains.Hung("dead.example", "d.dead.example", start + 2s);
    // With the old names still counted this would be the fourth and the domain would hold.
    EXPECT_FALSE(domains.Holds("dead.example", start + 2s));
}

TEST(HungDomains, TheDomainsKeptAreBoundedAndTheLongestQuietMakesRoom) {
    HungDomains domains(2, 30s, 1);
    domains.Hung("a.example", "x.a.example", start);
    domains.Hung("b.example", "x.b.example", start + 1s);
    domains.Hung("a.example", "y.a.example", start + 2s);
    // A third domain needs room. a.example came first but hung again at 2 s, so b.example, quiet
    // since 1 s, goes.
    domains.Hung("c.example", "x.c.example", start + 3s);
    EXPECT_EQ(domains.Size(), 2u);
    EXPECT_TRUE(domains.Holds("a.example", start + 3s));
    EXPECT_FALSE(domains.Holds("b.example", start + 3s));
    EXPECT_TRUE(domains.Holds("c.example", start + 3s));
    // However often names come again, what is kept stays bounded.
    for (int i = 0; i < 1000; ++i)
        domains.Hung(i % 2 ? "a.example" : "c.example", "n" + std::to_string(i), start + 4s + std::chrono::milliseconds(i));
    // All 1000 names fall within one second, so none has lapsed to make room.
    EXPECT_EQ(domains.Size(), 2u);
}
