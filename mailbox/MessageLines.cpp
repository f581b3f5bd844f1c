/*
 * Reads a file in blocks and cuts them at each LF, handing every line to the callback through
 * `deliver`. A line inside one block is passed on in place; one that crosses blocks is gathered in
 * `line` first. Either way the view holds only during the call, so a callback must copy what it
 * keeps.
 */
#include "mailbox/MessageLines.h"

#include "mailbox/MessageFile.h"

#include <algorithm>
#include <cstring>
#include <memory>

bool ReadMessageLines(const std::string& path, const MessageLineReader& onLine, uint64_t begin, uint64_t end) {
    const std::shared_ptr<const MessageFile> file = MessageFile::Open(path);
    return file && ReadMessageLines(*file, onLine, begin, end);
}

bool ReadMessageLines(const MessageFile& file, const MessageLineReader& onLine, uint64_t begin, uint64_t end) {
    end = std::min(end, file.Size());
    // A header mostly fits the first, small read: a reader of the header
    // alone stops there. Later reads take big blocks.
    constexpr size_t kFirstBlock = 8 * 1024;
    constexpr size_t kBlock = 64 * 1024;
    const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    // The start of a line that began in an earlier block.
    std::string line;
    uint64_t rawLength = 0;
    uint64_t position = begin;
    const auto deliver = [&](std::string_view text) {
        // The CR goes only from a line short enough to be held whole: in a cut line the last kept
        // byte may be a CR from the middle of the text.
        if (!text.empty() && text.back() == '\r' && rawLength <= kMaxMessageLineText) text.remove_suffix(1);
        const bool more = onLine(text, rawLength);
        line.clear();
        rawLength = 0;
        return more;
    };
    size_t blockSize = kFirstBlock;
    while (position < end) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(blockSize, end - position));
        blockSize = kBlock;
        if (!file.ReadAt(position, block.get(), count)) return false;
        position += count;
        const char* const data = block.get();
        size_t start = 0;
        while (start < count) {
            const auto* newline = static_cast<const char*>(std::memchr(data + start, '\n', count - start));
            if (!newline) break;
            const size_t piece = static_cast<size_t>(newline - data) - start;
            rawLength += piece + 1;
            bool more;
            if (line.empty() && rawLength == piece + 1) {
                // The whole line lies in this block: handed on where it is.
                more = deliver(std::string_view(data + start, std::min(piece, kMaxMessageLineText)));
            } else {
                if (line.size() < kMaxMessageLineText)
                    line.append(data + start, std::min(piece, kMaxMessageLineText - line.size()));
                more = deliver(line);
            }
            // Stopping at the callback's wish counts as success.
            if (!more) return true;
            start += piece + 1;
        }
        const size_t rest = count - start;
        if (line.size() < kMaxMessageLineText)
            line.append(data + start, std::min(rest, kMaxMessageLineText - line.size()));
        // If a block ends after "ab\r", 3 is counted here; the next block starts with the LF, adds
        // 1, and "ab" is delivered with length 4.
        rawLength += rest;
    }
    // The last line may lack its LF. After a final LF the length is 0, so no extra empty line is
    // delivered.
    if (rawLength > 0) deliver(line);
    return true;
}
