#pragma once
// XHDR or XPAT over a range of a group's articles while it runs. Each
// article's header is read from its own file, so a range of thousands is
// looked at a slice at a time (at most kSliceArticles articles or what
// kSliceTime allows), and the session gives its worker back between slices.
// The lines found so far are kept here; the answer is the one a look at
// every article in one go gives.
#include "news/NewsLineReader.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class NntpHeaderScan {
public:
    static constexpr size_t kSliceArticles = 256;
    static constexpr std::chrono::microseconds kSliceTime{500};

    // The articles of the group folder `folder` listed in its overview
    // whose numbers lie in `start`..`end` (as CNntpServer::InRange takes
    // them): their field `header`, only where it matches `pattern` (XPAT).
    NntpHeaderScan(std::string folder, std::string header, std::optional<std::string> pattern, uint64_t start,
                   uint64_t end);

    // False when the group's overview can't be read.
    bool IsOpen() const { return overview_.IsOpen(); }
    // Looks at the next slice of articles; true once all are looked at.
    bool Advance();
    // "number value" lines, CR LF ended, of the articles found so far.
    const std::string& Lines() const { return lines_; }
    // Grows with every slice.
    size_t Progress() const { return progress_; }

private:
    std::string folder_;
    std::string header_;
    std::optional<std::string> pattern_;
    uint64_t start_;
    uint64_t end_;
    NewsLineReader overview_;
    std::string lines_;
    size_t progress_ = 0;
};
