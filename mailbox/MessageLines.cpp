#include "mailbox/MessageLines.h"

#include <fstream>
#include <memory>

bool ReadMessageLines(const std::string& path,
                      const std::function<bool(std::string_view line, uint64_t rawLength)>& onLine, uint64_t begin,
                      uint64_t end) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    if (begin > 0) file.seekg(static_cast<std::streamoff>(begin));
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
    while (position < end && file) {
        file.read(block.get(), static_cast<std::streamsize>(std::min<uint64_t>(kBlock, end - position)));
        const size_t count = static_cast<size_t>(file.gcount());
        if (count == 0) break;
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
