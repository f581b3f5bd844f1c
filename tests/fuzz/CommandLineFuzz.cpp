// The command-line framing shared by the SMTP, POP3, NNTP and FTP servers:
// the first bytes choose the limits and rules, the rest arrives in reads of
// varying size. No line is longer than the limit or holds a line feed, and
// the waiting input stays bounded.
#include "foundation/CommandLineReader.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    CommandLineReader::Options options;
    options.maxLine = data[0] + 1;
    options.maxPending = (data[1] & 0x7F) * 8;
    options.endAtFirstCr = data[2] & 1;
    options.endAtNul = data[2] & 2;
    const size_t piece = (data[2] >> 2) + 1;
    const CommandLineReader reader(options);
    const size_t bound = (options.maxPending ? options.maxPending : options.maxLine) + piece;
    std::string input;
    bool skipping = false;
    for (size_t at = 3; at < size; at += piece) {
        input.append(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
        std::string line;
        CommandLineReader::Result result;
        while ((result = reader.Next(input, skipping, line)) != CommandLineReader::Result::kMore) {
            if (result != CommandLineReader::Result::kLine) continue;
            if (line.size() > options.maxLine || line.find('\n') != std::string::npos) __builtin_trap();
            if (options.endAtFirstCr && line.find('\r') != std::string::npos) __builtin_trap();
            if (options.endAtNul && line.find('\0') != std::string::npos) __builtin_trap();
        }
        if (input.find('\n') == std::string::npos && input.size() > bound) __builtin_trap();
    }
    return 0;
}
