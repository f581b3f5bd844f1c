#include "news/NntpHeaderScan.h"

#include "foundation/PatternMatch.h"
#include "news/CNntpServer.h"
#include "news/NewsFields.h"

#include <utility>

NntpHeaderScan::NntpHeaderScan(std::string folder, std::string header, std::optional<std::string> pattern,
                               uint64_t start, uint64_t end)
    : folder_(std::move(folder)), header_(std::move(header)), pattern_(std::move(pattern)), start_(start), end_(end),
      overview_(folder_.empty() ? std::string() : folder_ + "/XOver.adb") {}

bool NntpHeaderScan::Advance() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kSliceTime;
    ++progress_;
    std::string line;
    for (size_t looked = 0; looked < kSliceArticles; ++looked) {
        if (!overview_.Next(line)) return true;
        const uint64_t number = news::ArticleNumber(line.substr(0, line.find('\t')));
        if (number == 0 || !CNntpServer::InRange(number, start_, end_)) continue;
        std::string value;
        if (!CNntpServer::FindHeaderInFile(folder_ + "/" + std::to_string(number), header_, value)) continue;
        if (pattern_ && !WildcardMatch(value.c_str(), pattern_->c_str())) continue;
        lines_ += std::to_string(number) + " " + value + "\r\n";
        if (Clock::now() >= deadline) break;
    }
    return false;
}
