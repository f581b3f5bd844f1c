// The IMAP server's command framing: the first byte chooses the size of the
// reads, the rest arrives in them. No line is longer than the limit, no
// command longer than the limits allow, and the waiting input stays bounded.
#include "mailbox/ImapCommandReader.h"

#include <algorithm>
#include <string>

namespace {

uint64_t AppendLimit() { return 4096; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    constexpr ImapCommandReader::Options kOptions{64, 256, &AppendLimit};
    const ImapCommandReader reader(kOptions);
    const size_t piece = data[0] + 1;
    const size_t bound = AppendLimit() + 2 * kOptions.maxLine + piece;
    std::string input;
    ImapCommandReader::Progress progress;
    for (size_t at = 1; at < size; at += piece) {
        input.append(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
        std::string line;
        ImapCommandReader::Result result;
        while ((result = reader.Next(input, progress, line)) != ImapCommandReader::Result::kMore &&
               result != ImapCommandReader::Result::kContinue) {
            if (result == ImapCommandReader::Result::kFatal) return 0;
            if (result != ImapCommandReader::Result::kCommand) continue;
            // A command without literals is one line.
            if (line.find("\r\n") == std::string::npos && line.size() > kOptions.maxLine) __builtin_trap();
            if (line.size() > bound) __builtin_trap();
        }
        if (progress.scan > input.size() || input.size() > bound) __builtin_trap();
    }
    return 0;
}
