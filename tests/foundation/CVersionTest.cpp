/*
 * Checks that the version text is four dotted numbers beginning with 2, and that build versions
 * are padded or cut to four parts.
 */
#include "foundation/CVersion.h"

#include <gtest/gtest.h>
#include <regex>

TEST(CVersion, TextHasFourDottedNumbers) {
    const CVersion version;
    EXPECT_TRUE(std::regex_match(version.GetFileVersion(), std::regex("2\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
        << version.GetFileVersion();
}

TEST(CVersion, BuildVersionIsWidenedToFourParts) {
    // The gap in "2..1" holds its place as 0.
    const std::pair<const char*, const char*> cases[] = {
        {"2.7.0.292", "2.7.0.292"}, {"2.0", "2.0.0.0"}, {"3", "3.0.0.0"},
        {"2.7.0", "2.7.0.0"},       {"1.2.3.4.5", "1.2.3.4"}, {"2..1", "2.0.1.0"},
        {"", ""},
    };
    for (const auto& [build, text] : cases)
        EXPECT_EQ(CVersion::FourPartVersion(build), text) << build;
}
