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
    // The article named `messageId`: its number is the first the overview
    // tells for it, looked for in slices too; when none, XHDR (no pattern)
    // answers `unknown` alone, XPAT finds nothing.
    void ForMessageId(std::string messageId, std::string unknown);

    // False when the group's overview can't be read.
    bool IsOpen() const { return overview_.IsOpen(); }
    // Looks at the next slice of articles; the lines are "number value".
    bool Advance() override;

private:
    // One overview line while the message-id's number is looked for;
    // false once the overview is read.
    bool LookForNumber(const std::string& line);

    std::string folder_;
    std::string header_;
    std::optional<std::string> pattern_;
    uint64_t start_;
    uint64_t end_;
    NewsLineReader overview_;
    // The message-id whose number is still looked for, and XHDR's answer
    // when it is not found.
    std::optional<std::string> messageId_;
    std::string unknown_;
};
