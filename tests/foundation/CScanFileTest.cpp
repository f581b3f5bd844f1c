/*
 * Checks which matches CScanFile reports when it reads a file in overlapping blocks. The tests
 * write a file into a temporary directory, register search strings, run Scan and compare the hits
 * as pairs of text and offset. The sizes and offsets are chosen around block ends, where a match
 * could be lost or counted twice. Hits stay in the scanner until they are cleared, even when a
 * scan fails.
 */
#include "foundation/CScanFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const kDirective = "<!--#";
const char* const kLong = "0123456789";
const char* const kInclude = "include";

// Copies each string into a std::string, so that the comparisons go by text and not by pointer.
std::vector<std::pair<std::string, uint64_t>> Hits(CScanFile& scanner) {
    std::vector<std::pair<std::string, uint64_t>> hits;
    for (const auto& hit : scanner.GetHits())
        hits.emplace_back(hit.searchString, hit.offset);
    return hits;
}

// Writes each piece over a page of dots. A piece has to end within size, because replace would
// otherwise lengthen the page and change the file size under test.
std::string Page(size_t size, const std::vector<std::pair<size_t, std::string>>& pieces) {
    std::string page(size, '.');
    for (const auto& [offset, text] : pieces)
        page.replace(offset, text.size(), text);
    return page;
}

} // namespace

TEST(CScanFile, OverlappingBlocksFindEveryMatchOnce) {
    TempDir dir;
    // Blocks are bytes 0-4095 and 4087-4999: the match at 4090 lies in both,
    // the one at 4095 crosses the first block's end.
    const std::string path =
        dir.Write("page.htm", Page(5000, {{100, "<!--#"}, {200, "INCLUDE"}, {4090, "<!--#"}, {4095, "0123456789"}}));
    CScanFile scanner(path);
    for (const char* s : {kDirective, kLong, kInclude})
        scanner.AddSearchString(s);

    ASSERT_TRUE(scanner.Scan());
    // INCLUDE is found by the string include: letter case doesn't count, and the hit carries the
    // registered spelling.
    EXPECT_EQ(Hits(scanner), (std::vector<std::pair<std::string, uint64_t>>{
                                 {"<!--#", 100}, {"include", 200}, {"<!--#", 4090}, {"0123456789", 4095}}));
    EXPECT_EQ(scanner.GetHits()[0].searchString, kDirective); // the registered pointer itself
    // Bytes 4087 to 4095 belong to both blocks but count once.
    EXPECT_EQ(scanner.GetScannedBytes(), 5000u);
}

TEST(CScanFile, FilesOfWholeBlocksAndMatchesAtTheEnd) {
    TempDir dir;
    // In the larger file the second block covers 4087 to 8182, so the match at 8187 is found only
    // if a short third block is read.
    for (size_t size : {size_t(4096), size_t(8192)}) {
        CScanFile scanner(dir.Write("page.htm", Page(size, {{size - 5, "<!--#"}})));
        scanner.AddSearchString(kDirective);
        // Occurs nowhere in the page; its ten characters make the blocks overlap by nine bytes.
        scanner.AddSearchString(kLong);
        ASSERT_TRUE(scanner.Scan());
        EXPECT_EQ(Hits(scanner), (std::vector<std::pair<std::string, uint64_t>>{{"<!--#", size - 5}})) << size;
        EXPECT_EQ(scanner.GetScannedBytes(), size);
    }
}

TEST(CScanFile, MatchAtOrBeforeTheLastHitIsDropped) {
    TempDir dir;
    // "abc" is reported after "b" although it begins earlier.
    CScanFile scanner(dir.Write("f", "abc"));
    scanner.AddSearchString("abc");
    scanner.AddSearchString("b");
    ASSERT_TRUE(scanner.Scan());
    // "b" is complete at offset 1, "abc" only at offset 2. By then the last hit is at 1, and a
    // match starting at 0 is not beyond it.
    EXPECT_EQ(Hits(scanner), (std::vector<std::pair<std::string, uint64_t>>{{"b", 1}}));
}

TEST(CScanFile, ZeroByteEndsTheSearchOfItsBlock) {
    TempDir dir;
    // The length is passed because the constructor would otherwise stop at the zero byte. The
    // second include starts at offset 8.
    CScanFile scanner(dir.Write("f", std::string("include\0include", 15)));
    scanner.AddSearchString(kInclude);
    ASSERT_TRUE(scanner.Scan());
    EXPECT_EQ(Hits(scanner), (std::vector<std::pair<std::string, uint64_t>>{{"include", 0}}));
}

TEST(CScanFile, MissingPathOrFileAnswersFalseAndKeepsHits) {
    CScanFile noPath;
    noPath.AddSearchString(kInclude);
    EXPECT_FALSE(noPath.Scan());

    TempDir dir;
    CScanFile missing(dir.File("missing.htm"));
    missing.AddSearchString(kInclude);
    // Planted by hand, so that the failed scan has something it could wrongly clear.
    missing.AddHit({kInclude, 7});
    EXPECT_FALSE(missing.Scan());
    EXPECT_EQ(Hits(missing), (std::vector<std::pair<std::string, uint64_t>>{{"include", 7}}));

    missing.ClearHits();
    EXPECT_TRUE(missing.GetHits().empty());
}

TEST(CScanFile, UnusableSearchStringsAreIgnored) {
    TempDir dir;
    // The run of 10000 x's below contains this string, so accepting it would show up as extra
    // hits.
    const std::string tooLong(CScanFile::kBlockSize, 'x');
    CScanFile scanner(dir.Write("f", std::string(10000, 'x') + "include"));
    scanner.AddSearchString("");
    scanner.AddSearchString(tooLong.c_str());
    scanner.AddSearchString(kInclude);
    ASSERT_TRUE(scanner.Scan());
    EXPECT_EQ(Hits(scanner), (std::vector<std::pair<std::string, uint64_t>>{{"include", 10000}}));
}
