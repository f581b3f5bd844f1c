/*
 * Takes at most one line per call from the front of the input. A line refused before its line feed
 * arrived sets skipping, and later calls discard input through that line feed before they look for
 * a line.
 */
#include "foundation/CommandLineReader.h"

#include <algorithm>

CommandLineReader::Result CommandLineReader::Next(std::string& input, bool& skipping, std::string& line) const {
    if (skipping) {
        const size_t end = input.find('\n');
        if (end == std::string::npos) {
            input.clear();
            return Result::kMore;
        }
        input.erase(0, end + 1);
        skipping = false;
    }
    const size_t end = input.find('\n');
    if (end == std::string::npos) {
        if (input.size() <= MaxPending()) return Result::kMore;
        input.clear();
        skipping = true;
        return Result::kTooLong;
    }
    if (end > options_.maxLine) {
        input.erase(0, end + 1);
        return Result::kTooLong;
    }
    line.assign(input, 0, end);
    input.erase(0, end + 1);
    EndText(line);
    return Result::kLine;
}

void CommandLineReader::EndText(std::string& line) const {
    // Without a CR, find returns npos and min keeps the whole line.
    if (options_.endAtFirstCr)
        line.resize(std::min(line.size(), line.find('\r')));
    else if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (options_.endAtNul) line.resize(std::min(line.size(), line.find('\0')));
}
