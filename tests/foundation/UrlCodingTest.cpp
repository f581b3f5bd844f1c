/*
 * Checks the two ways of undoing percent escapes and the one way of making them. UrlDecode leaves
 * a malformed escape and a plus sign as they are, while FormDecodeInPlace writes '?' for the one
 * and a blank for the other.
 */
#include "foundation/UrlCoding.h"

#include <gtest/gtest.h>

TEST(UrlDecode, DecodesOnlyWellFormedEscapes) {
    // In "%%41" the first '%' stays alone and reading goes on at the very next byte, so "%41"
    // still becomes 'A'.
    const std::pair<std::string, std::string> cases[] = {
        {"%41%4", "A%4"},
        {"%G1", "%G1"},
        {"%41%62%7a%7A", "Abzz"},
        {"a+b%20c", "a+b c"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%e4%C4", "\xE4\xC4"},
        {"%00x", std::string("\0x", 2)},
        {"/dir/file.htm", "/dir/file.htm"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(UrlDecode(in), out) << in;
}

TEST(UrlEncode, KeepsLettersDigitsSlashAndDot) {
    const std::pair<std::string, std::string> cases[] = {
        {"a b/c.d", "a%20b/c.d"},
        {"\xE4", "%E4"},
        {"-_~", "%2D%5F%7E"},
        {"AZaz09/.", "AZaz09/."},
        {"%+?&=#", "%25%2B%3F%26%3D%23"},
        {std::string("\0\x7F\x80\xFF", 4), "%00%7F%80%FF"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(UrlEncode(in), out) << out;
}

TEST(UrlCoding, DecodeUndoesEncodeForEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(UrlDecode(UrlEncode(all)), all);
}

TEST(FormDecodeInPlace, DecodesFormValues) {
    // A bad escape becomes one '?' and swallows everything up to and including the first byte that
    // is no hex digit: "%4G" goes entirely, "%zz" leaves its second 'z'.
    const std::pair<std::string, std::string> cases[] = {
        {"a+b%41%4G%zz", "a bA??z"},
        {"x%", "x?"},
        {"x%4", "x?"},
        {"%4", "?"},
        {"%e4+%C4", "\xE4 \xC4"},
        {"100%25", "100%"},
        {"%%41", "?41"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        // Decoding shortens the text inside the buffer, so the result is read up to its zero byte,
        // not by the string's old size.
        std::string buffer = in;
        FormDecodeInPlace(buffer.data());
        EXPECT_EQ(std::string(buffer.c_str()), out) << in;
    }
}
