#pragma once
// XHDR or XPAT over a range of a group's articles while it runs. Each
// article's header is read from its own file, so a range of thousands is
// looked at a slice at a time (at most kSliceArticles articles, as
// NntpSliceRun says).
#include "news/NewsLineReader.h"
#include "news/NntpSliceRun.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class NntpHeaderScan : public NntpSliceRun {
public:
    static constexpr size_t kSliceArticles = 256;

    // The articles of the group folder `folder` listed in its overview
    // whose numbers lie in `start`..`end` (as CNntpServer::InRange takes
    // them): their field `header`, only where it matches `pattern` (XPAT).
    // Answers `status` and the lines, or `whenNone` when none was found.
    NntpHeaderScan(std::string folder, std::string header, std::optional<std::string> pattern, uint64_t start,
                   uint64_t end, std::string status, std::string whenNone);

    // False when the group's overview can't be read.
    bool IsOpen() const { return overview_.IsOpen(); }
    // Looks at the next slice of articles; the lines are "number value".
    bool Advance() override;

private:
    std::string folder_;
    std::string header_;
    std::optional<std::string> pattern_;
    uint64_t start_;
    uint64_t end_;
    NewsLineReader overview_;
};
