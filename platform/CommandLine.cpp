/*
 * Walks the line once from left to right, gathering characters into one argument while two flags
 * record whether an argument has begun and whether quotes are open; a separator outside quotes, or
 * the end of the line, hands the argument over.
 */
#include "platform/CommandLine.h"

namespace platform {

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

size_t CountBackslashes(std::string_view line, size_t from) {
    size_t end = from;
    while (end < line.size() && line[end] == '\\') ++end;
    return end - from;
}

} // namespace

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool inQuotes = false;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (IsSeparator(c) && !inQuotes) {
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
            ++i;
            continue;
        }
        // Set before the character is examined, so that a pair of quotes with nothing between them
        // still yields an empty argument.
        inArgument = true;
        if (c == '\\') {
            size_t count = CountBackslashes(line, i);
            i += count;
            bool beforeQuote = i < line.size() && line[i] == '"';
            if (!beforeQuote) {
                current.append(count, '\\');
                continue;
            }
            // Three backslashes before a quote add one backslash and a literal quote; two add one
            // backslash and leave the quote to open or close a stretch.
            current.append(count / 2, '\\');
            if (count % 2 == 1) {
                current.push_back('"');
                ++i;
            }
            // With an even count the quote is handled as a quote on the next round.
            continue;
        }
        if (c == '"') {
            bool doubled = inQuotes && i + 1 < line.size() && line[i + 1] == '"';
            if (doubled) {
                current.push_back('"');
                i += 2;
            } else {
                inQuotes = !inQuotes;
                ++i;
            }
            continue;
        }
        current.push_back(c);
        ++i;
    }
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

} // namespace platform
