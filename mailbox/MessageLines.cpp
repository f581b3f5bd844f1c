#include "mailbox/MessageLines.h"

#include "mailbox/MessageFile.h"

#include <algorithm>
#include <memory>

bool ReadMessageLines(const std::string& path, const MessageLineReader& onLine, uint64_t begin, uint64_t end) {
    const std::shared_ptr<const MessageFile> file = MessageFile::Open(path);
    return file && ReadMessageLines(*file, onLine, begin, end);
}

bool ReadMessageLines(const MessageFile& file, const MessageLineReader& onLine, uint64_t begin, uint64_t end) {
    end = std::min(end, file.Size());
    constexpr size_t kBlock = 64 * 1024;
    const auto block = std::make_unique<char[]>(kBlock);
    std::string line;
    uint64_t rawLength = 0;
    uint64_t position = begin;
    const auto deliver = [&]() {
        std::string_view text(line);
        if (!text.empty() && text.back() == '\r' && rawLength <= kMaxMessageLineText) text.remove_suffix(1);
        const bool more = onLine(text, rawLength);
        line.clear();
        rawLength = 0;
        return more;
    };
    while (position < end) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kBlock, end - position));
        if (!file.ReadAt(position, block.get(), count)) return false;
        position += count;
        size_t start = 0;
        for (size_t i = 0; i < count; ++i) {
            if (block[i] != '\n') continue;
            const size_t piece = i - start;
            if (line.size() < kMaxMessageLineText)
                line.append(block.get() + start, std::min(piece, kMaxMessageLineText - line.size()));
            rawLength += piece + 1;
            if (!deliver()) return true;
            start = i + 1;
        }
        const size_t rest = count - start;
        if (line.size() < kMaxMessageLineText)
            line.append(block.get() + start, std::min(rest, kMaxMessageLineText - line.size()));
        rawLength += rest;
    }
    if (rawLength > 0) deliver();
    return true;
}
