// The IMAP server's command framing: the first byte chooses the size of the
// reads and whether plain lines (AUTHENTICATE's responses) take turns with
// commands; the rest arrives in the reads. No line is longer than the limit,
// no command longer than the limits allow, and the waiting input stays bounded.
#include "mailbox/ImapCommandReader.h"

#include <algorithm>
#include <string>

namespace {

uint64_t AppendLimit() { return 4096; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Result = ImapCommandReader::Result;
    if (size < 1) return 0;
    constexpr ImapCommandReader::Options kOptions{64, 256, &AppendLimit};
    const ImapCommandReader reader(kOptions);
    const bool turns = (data[0] & 1) != 0;
    const size_t piece = (data[0] >> 1) + 1;
    const size_t bound = AppendLimit() + 2 * kOptions.maxLine + piece;
    std::string input;
    ImapCommandReader::Progress progress;
    bool plain = false;
    for (size_t at = 1; at < size; at += piece) {
        input.append(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
        std::string line;
        Result result;
        while ((result = plain ? reader.NextLine(input, progress, line) : reader.Next(input, progress, line)) !=
                   Result::kMore &&
               result != Result::kContinue) {
            if (result == Result::kFatal) return 0;
            if (result == Result::kCommand) {
                // A plain line, or a command without literals, is one line.
                const bool oneLine = plain || line.find("\r\n") == std::string::npos;
                if (oneLine && line.size() > kOptions.maxLine) __builtin_trap();
                if (plain && line.find("\r\n") != std::string::npos) __builtin_trap();
                if (line.size() > bound) __builtin_trap();
            }
            // Each whole result ends at a line's end, where the other kind may follow.
            if (turns) plain = !plain;
        }
        if (progress.scan > input.size() || input.size() > bound) __builtin_trap();
    }
    return 0;
}
