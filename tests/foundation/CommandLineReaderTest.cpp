/*
 * Checks how a byte stream is cut into command lines. Each table case feeds its wire text to a
 * fresh reader in pieces, collecting lines and refusals in order. The same result is expected at
 * each piece size, so framing can't depend on where reads happen to split.
 */
#include "foundation/CommandLineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Options = CommandLineReader::Options;

// What the reader makes of `wire` handed over in pieces of `piece` bytes:
// each line as its text, each refusal as "<too long>".
std::vector<std::string> Frame(const Options& options, const std::string& wire, size_t piece) {
    const CommandLineReader reader(options);
    std::vector<std::string> got;
    std::string input;
    // Must outlive a single read, like the input buffer: after 30 x's are refused, later pieces of
    // that line are dropped until its LF.
    bool skipping = false;
    for (size_t at = 0; at < wire.size(); at += piece) {
        input.append(wire, at, piece);
        // One piece can complete several lines, so it is drained until kMore before more bytes are
        // added.
        for (;;) {
            std::string line;
            const auto result = reader.Next(input, skipping, line);
            if (result == CommandLineReader::Result::kMore) break;
            got.push_back(result == CommandLineReader::Result::kLine ? line : "<too long>");
        }
    }
    return got;
}

} // namespace

TEST(CommandLineReader, FramesTheSameWhateverTheReadsAre) {
    // The limit of 10 covers the bytes before the LF: nine x's plus CR fit, ten plus CR do not.
    const Options small{10, 0, true, false};
    const struct {
        const char* name;
        Options options;
        std::string wire;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF and bare LF", small, "ab\r\ncd\n\r\n", {"ab", "cd", ""}},
        {"text ends at the first CR", small, "a\rb\r\n", {"a"}},
        {"only the CR before LF goes", {10, 0, false, false}, "a\rb\r\n", {"a\rb"}},
        {"text ends at a NUL", {10, 0, true, true}, std::string("a\0b\r\nc\n", 7), {"a", "c"}},
        {"a NUL is a byte like others", small, std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
        {"a line of the limit", small, std::string(9, 'x') + "\r\n", {std::string(9, 'x')}},
        {"one byte over, with its LF", small, std::string(11, 'x') + "\nok\n", {"<too long>", "ok"}},
        {"the CR counts", small, std::string(10, 'x') + "\r\nok\n", {"<too long>", "ok"}},
        {"no LF: refused once, its rest dropped", small, std::string(30, 'x') + "\r\nok\r\n",
         {"<too long>", "ok"}},
        {"pending bytes have their own bound", {4, 8, true, false}, "12345678\nabcd\n", {"<too long>", "abcd"}},
        {"within the pending bound", {4, 8, true, false}, "1234567\nab\n", {"<too long>", "ab"}},
        {"nothing before the LF", small, "\n", {""}},
        {"no line yet", small, "HELO", {}},
    };
    for (const auto& c : cases) {
        // Single bytes part every CR from its LF; the full size delivers all lines at once. A zero
        // piece would loop forever, so wires must be non-empty.
        for (size_t piece : {size_t{1}, size_t{3}, c.wire.size()})
            EXPECT_EQ(Frame(c.options, c.wire, piece), c.lines) << c.name << ", pieces of " << piece;
    }
}
