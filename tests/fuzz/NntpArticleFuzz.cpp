// Feeds client bytes to the news server's parsers: the end-of-article scan
// (in two reads split at the first byte's value), the header parser, the
// stored copy, the article range and the list and overview field splitters.
#include "news/ArticleEndScanner.h"
#include "news/CNntpServer.h"
#include "news/NewsFields.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    ArticleEndScanner scanner;
    const size_t split = size == 0 ? 0 : data[0] % (size + 1);
    size_t end = scanner.Feed(std::string_view(input).substr(0, split));
    if (end == ArticleEndScanner::npos) {
        end = scanner.Feed(std::string_view(input).substr(split));
        if (end != ArticleEndScanner::npos) end += split;
    }
    const std::string article = end == ArticleEndScanner::npos ? input : input.substr(0, end);
    const auto headers = CNntpServer::ParseArticleHeaders(article);
    std::string date = headers.date, lines = headers.lines;
    CNntpServer::BuildStoredCopy(article, CNntpServer::MakeMessageId(article, 0), headers.messageId.empty(), date,
                                 lines);
    uint64_t start = 0, last = 0;
    CNntpServer::ParseArticleRange(input, -1, start, last);
    news::SplitListFields(input);
    news::SplitOverviewFields(input);
    news::IsSafeGroupName(input);
    CNntpServer::SplitWords(input);
    return 0;
}
