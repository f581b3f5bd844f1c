#include "news/NntpHeaderScan.h"

#include "foundation/PatternMatch.h"
#include "news/CNntpServer.h"
#include "news/NewsFields.h"

#include <utility>

NntpHeaderScan::NntpHeaderScan(std::string folder, std::string header, std::optional<std::string> pattern,
                               uint64_t start, uint64_t end, std::string status, std::string whenNone)
    : NntpSliceRun(std::move(status), std::move(whenNone)), folder_(std::move(folder)), header_(std::move(header)),
      pattern_(std::move(pattern)), start_(start), end_(end),
      overview_(folder_.empty() ? std::string() : folder_ + "/XOver.adb") {}

bool NntpHeaderScan::Advance() {
    std::string line;
    return Slice(kSliceArticles, [&] {
        if (!overview_.Next(line)) return false;
        const uint64_t number = news::ArticleNumber(line.substr(0, line.find('\t')));
        if (number == 0 || !CNntpServer::InRange(number, start_, end_)) return true;
        std::string value;
        if (!CNntpServer::FindHeaderInFile(folder_ + "/" + std::to_string(number), header_, value)) return true;
        if (pattern_ && !WildcardMatch(value.c_str(), pattern_->c_str())) return true;
        lines_ += std::to_string(number) + " " + value + "\r\n";
        return true;
    });
}
