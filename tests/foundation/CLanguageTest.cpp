/*
 * Checks how a numbered message table, read from a text file, replaces the default texts that
 * callers pass in. The fixture writes a file and points the static path at it; constructing a
 * CLanguage then loads the table, and the static GetText answers from it. Path and table are
 * shared by the whole process, so each test writes its file before it creates its handle. The last
 * test needs no file and works on an array of entries directly.
 */
#include "foundation/CLanguage.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// Points the message table at a "Texte.dat" of the test's own.
class TextFile : public ::testing::Test {
protected:
    void Write(const std::string& bytes) { CLanguage::SetTextFilePath(dir.Write("Texte.dat", bytes)); }
    // The path is static and outlives the fixture, so it is reset before the folder in dir is
    // destroyed.
    void TearDown() override { CLanguage::SetTextFilePath(""); }

    TempDir dir;
};

} // namespace

TEST_F(TextFile, WithoutFileEveryLookupAnswersTheCallersDefault) {
    CLanguage::SetTextFilePath(dir.File("Texte.dat"));
    EXPECT_FALSE(CLanguage::LoadTexts());
    CLanguage handle;
    // Both sides of the comparison below are const char*, so it demands the caller's own pointer
    // back, not just equal text.
    const char* def = "Netzwerks - Fehler: %i aufgetreten.";
    EXPECT_EQ(CLanguage::GetText(200, def), def);
}

TEST_F(TextFile, LinesParsedAsNumberBlankText) {
    Write("200 first\n"
          "200 second\r\n"
          "12abc def\n"
          " 7 leading blank\n"
          "8noblank\n"
          "0 zero\n"
          "abc 9 no number\n"
          "# 10 comment\n"
          "; 11 comment\n"
          "\n"
          "-1 utf-8\n"
          "13 a\\nb\\\\n\n"
          "14  two  blanks \n"
          "15 x\ry\n"
          "16 gen\xFCgen\n"
          "-17 negative\n"
          "+18 plus");
    CLanguage handle;
    struct Case {
        int32_t number;
        std::optional<std::string> text; // nothing: the default comes back
    };
    const Case cases[] = {
        {200, "first"},
        {12, "def"},
        {7, {}},
        {8, {}},
        {0, {}},
        {9, {}},
        {10, {}},
        {11, {}},
        {-1, "utf-8"},
        {13, "a\r\nb\\\r\n"},
        {14, " two  blanks "},
        {15, "xy"},
        {16, "gen\xFCgen"},
        {-17, "negative"},
        {18, "plus"},
    };
    const char* def = "default";
    for (const auto& c : cases) {
        const char* got = CLanguage::GetText(c.number, def);
        if (c.text)
            EXPECT_STREQ(got, c.text->c_str()) << c.number;
        else
            EXPECT_EQ(got, def) << c.number;
    }
}

TEST_F(TextFile, OverlongLineIsSplitAt2047Bytes) {
    // The number and blank take 2 of the 2047 bytes, leaving 2045 for the text. The remaining 953
    // bytes are parsed as a line of their own, hence the number 77 at their start.
    std::string first = "5 " + std::string(2045, 'a');
    std::string rest = "77 " + std::string(950, 'b');
    ASSERT_EQ(first.size() + rest.size(), 3000u);
    Write(first + rest + "\n6 after\n");
    CLanguage handle;
    EXPECT_EQ(CLanguage::GetText(5, ""), std::string(2045, 'a'));
    EXPECT_EQ(CLanguage::GetText(77, ""), std::string(950, 'b'));
    EXPECT_STREQ(CLanguage::GetText(6, ""), "after");
}

TEST_F(TextFile, ReplacementMustKeepTheDefaultsConversions) {
    struct Case {
        const char* defaultText;
        const char* replacement;
        bool used;
    };
    // Conversions must match in spelling and order: %d does not stand in for %i, and an added or
    // moved %% also rejects the replacement.
    const Case cases[] = {
        {"Netzwerks - Fehler: %i aufgetreten.", "Network error %i.", true},
        {"%p:%s", "%p - %s", true},
        {"Fehler: '%s' aufgetreten.", "Error: '%s' (100%%)", false},
        {"100%% %s", "%s 100%%", false},
        {"Fehler : %i aufgetreten.", "Error: %s", false},
        {"Fehler : %i aufgetreten.", "Error", false},
        {"Zugriffsverletzung aufgetreten.", "Access violation in %s", false},
        {"Server gestartet, Version: %.128s", "Started, version %s", false},
        {"Server gestartet, Version: %.128s", "Started, version %.128s", true},
        {"%.255s %i", "%i %.255s", false},
        {"%i", "%i %", false},
        {"%i", "%d", false},
        {"iso-8859-1", "utf-8", true},
    };
    std::string file;
    // Numbering starts at 1 because a line numbered 0 is never answered from the file.
    for (size_t i = 0; i < std::size(cases); ++i)
        file += std::to_string(i + 1) + " " + cases[i].replacement + "\n";
    Write(file);
    CLanguage handle;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const char* got = CLanguage::GetText(static_cast<int32_t>(i + 1), c.defaultText);
        EXPECT_STREQ(got, c.used ? c.replacement : c.defaultText) << c.defaultText << " / " << c.replacement;
    }
}

TEST_F(TextFile, FirstHandleLoadsLastHandleFrees) {
    Write("1 a\n");
    {
        CLanguage first;
        Write("1 b\n");
        {
            CLanguage second; // the table is loaded already: no second read
            EXPECT_STREQ(CLanguage::GetText(1, "x"), "a");
        }
        EXPECT_STREQ(CLanguage::GetText(1, "x"), "a");
    }
    // With no handle left the table is gone, so the default returns until the next handle reads
    // the file again.
    EXPECT_STREQ(CLanguage::GetText(1, "x"), "x");
    CLanguage again;
    EXPECT_STREQ(CLanguage::GetText(1, "x"), "b");
}

TEST(LanguageEntries, DestroyReleasesTextsOfTheRangeOnly) {
    LanguageEntry entries[3] = {{1, "one"}, {2, "two"}, {3, "three"}};
    // The end pointer is exclusive: entries 0 and 1 lose their texts but keep their numbers.
    DestroyLanguageEntries(entries, entries + 2);
    EXPECT_EQ(entries[0].text, "");
    EXPECT_EQ(entries[1].text, "");
    EXPECT_EQ(entries[2].text, "three");
    EXPECT_EQ(entries[1].number, 2);
}
