// Feeds an upstream news server's bytes to the news jobs' reply reader, cut
// into reads at points the input chooses, expecting a list or overview
// block or a single line, and turns every data line into a stored overview
// line against the lines as an overview format. Checks that a reply read in
// pieces reads as the same reply read whole, and that a stored overview line
// is one line of the number and seven fields.
#include "news/CFetchNews.h"
#include "news/NntpReplyReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

NntpReplyReader Read(std::string_view input, int blockCode, size_t step) {
    NntpReplyReader reader;
    reader.Expect(blockCode);
    for (size_t pos = 0; pos < input.size(); pos += step) {
        if (reader.Feed(input.substr(pos, step)) != NntpReplyReader::Result::kMore) break;
    }
    return reader;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int blockCodes[] = {0, 215, 224};
    const int blockCode = blockCodes[data[0] % 3];
    const size_t step = 1 + data[1] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

    NntpReplyReader whole = Read(input, blockCode, input.size() + 1);
    NntpReplyReader pieces = Read(input, blockCode, step);
    if (whole.IsComplete() != pieces.IsComplete() || whole.Code() != pieces.Code() ||
        whole.DataLines() != pieces.DataLines())
        std::abort();
    const std::vector<std::string> lines = whole.DataLines();
    for (const std::string& line : lines) {
        const std::string stored = CFetchNews::StoredOverviewLine(1, line, lines);
        size_t tabs = 0;
        for (char c : stored) tabs += c == '\t';
        if (tabs != 7 || stored.find('\n') != stored.size() - 1) std::abort();
    }
    pieces.TakeRest();
    return 0;
}
