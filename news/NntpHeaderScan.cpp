/*
 * Answers a header query by walking the group's overview for article numbers and reading the
 * header from each article's own file. For a message-id the same reader makes two passes: the
 * first finds the number, the second scans with it as the range. A set messageId_ marks the first
 * pass, so ForMessageId belongs before the first Advance.
 */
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

void NntpHeaderScan::ForMessageId(std::string messageId, std::string unknown) {
    messageId_ = std::move(messageId);
    unknown_ = std::move(unknown);
}

bool NntpHeaderScan::LookForNumber(const std::string& line) {
    const auto fields = news::SplitOverviewFields(line);
    // The id is the fifth field, so a shorter line is passed over.
    if (fields.size() < 5 || fields[4] != *messageId_) return true;
    start_ = news::LeadingNumber(fields[0]);
    end_ = 0;
    messageId_.reset();
    // The article's header is looked for from the overview's start.
    overview_.SeekToLineAt(0);
    return true;
}

bool NntpHeaderScan::Advance() {
    std::string line;
    return Slice(kSliceArticles, [&] {
        if (!overview_.Next(line)) {
            // Running out of lines ends the run only in the scanning pass.
            if (!messageId_) return false;
            // No article has the id: its number is 0.
            messageId_.reset();
            start_ = end_ = 0;
            if (!pattern_) {
                AnswerAlone(unknown_);
                return false;
            }
            overview_.SeekToLineAt(0);
            return true;
        }
        if (messageId_) return LookForNumber(line);
        const uint64_t number = news::ArticleNumber(line.substr(0, line.find('\t')));
        if (number == 0 || !CNntpServer::InRange(number, start_, end_)) return true;
        std::string value;
        // Returning true here skips just this article; false would end the whole run. Skipped
        // lines use up the slice as well.
        if (!CNntpServer::FindHeaderInFile(folder_ + "/" + std::to_string(number), header_, value)) return true;
        if (pattern_ && !WildcardMatch(value.c_str(), pattern_->c_str())) return true;
        lines_ += std::to_string(number) + " " + value + "\r\n";
        return true;
    });
}
