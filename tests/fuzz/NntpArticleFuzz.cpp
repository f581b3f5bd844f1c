// Feeds client bytes to the news server's parsers: the end-of-article scan
// (in two reads split at the first byte's value), the header parser, the
// stored copy, the article range and the list and overview field splitters.
// The fetch job's reading of an upstream article, either server's way, gives
// a stored form of CR LF lines whose only "." line is its last, its end; the
// server sends that form, and any text, so that a reader that drops NULs and
// ends lines at a lone CR or LF finds no other "." line either.
#include "mail/DotFrameWriter.h"
#include "news/ArticleEndScanner.h"
#include "news/CNntpServer.h"
#include "news/NewsFields.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Where the article ends in `input` read in two pieces, its stored form in `stored` when given.
size_t EndOf(ArticleEndScanner& scanner, std::string_view input, size_t split, std::string* stored = nullptr) {
    size_t end = scanner.Feed(input.substr(0, split), stored);
    if (end == ArticleEndScanner::npos) {
        end = scanner.Feed(input.substr(split), stored);
        if (end != ArticleEndScanner::npos) end += split;
    }
    return end;
}

void CheckStoredForm(const std::string& stored, bool ended) {
    size_t pos = 0;
    bool lastIsDot = false;
    while (pos < stored.size()) {
        const size_t lf = stored.find('\n', pos);
        if (lf == std::string::npos) {
            // The last line without its end: never a CR in it.
            if (stored.find('\r', pos) != std::string::npos) std::abort();
            lastIsDot = false;
            break;
        }
        if (lf == pos || stored[lf - 1] != '\r' || stored.find('\r', pos) != lf - 1) std::abort();
        if (lastIsDot) std::abort();
        lastIsDot = stored.compare(pos, lf + 1 - pos, ".\r\n") == 0;
        pos = lf + 1;
    }
    if (lastIsDot != ended) std::abort();
}

// What the server sends, read leniently: no NUL, and a "." line only as the
// last line of an ended text.
void CheckServedForm(const std::string& wire, bool ended) {
    if (wire.find('\0') != std::string::npos) std::abort();
    size_t pos = 0;
    while (pos < wire.size()) {
        const size_t end = wire.find_first_of("\r\n", pos);
        if (end == std::string::npos) break;
        const size_t next = end + (wire[end] == '\r' && end + 1 < wire.size() && wire[end + 1] == '\n' ? 2 : 1);
        if (end == pos + 1 && wire[pos] == '.' && !(ended && next == wire.size())) std::abort();
        pos = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    ArticleEndScanner scanner;
    const size_t split = size == 0 ? 0 : data[0] % (size + 1);
    const size_t end = EndOf(scanner, input, split);
    for (const bool crLfOnly : {false, true}) {
        ArticleEndScanner fetched(crLfOnly);
        std::string stored;
        const size_t fetchedEnd = EndOf(fetched, input, split, &stored);
        if (!crLfOnly && fetchedEnd != end) std::abort();
        CheckStoredForm(stored, fetchedEnd != ArticleEndScanner::npos);
        std::string served;
        DotFrameWriter storedWriter(DotFrameWriter::Source::kStuffed);
        storedWriter.Append(stored, served);
        storedWriter.End(served);
        CheckServedForm(served, true);
    }
    std::string sent;
    DotFrameWriter plainWriter;
    plainWriter.Append(input, sent);
    plainWriter.End(sent);
    CheckServedForm(sent, true);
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
