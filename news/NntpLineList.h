#pragma once
// LISTGROUP, XROVER and the group lists (LIST, LIST ACTIVE, LIST NEWSGROUPS,
// NEWGROUPS) while they run: the lines of one or more news store files, each
// turned into the answer's lines (none, one) by the command's own rule, a
// slice at a time (NntpSliceRun).
#include "news/NewsFileSequence.h"
#include "news/NntpSliceRun.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class NntpLineList : public NntpSliceRun {
public:
    // An overview line costs a split; a group line may read its index file.
    static constexpr size_t kSliceLines = 1024;

    // Appends the answer's lines for one line of the files to `out`.
    using Rule = std::function<void(const std::string& line, std::string& out)>;

    // `paths`: the files, read one after the other (NewsFileSequence).
    NntpLineList(std::string status, std::vector<std::string> paths, Rule rule);

    bool Advance() override;

private:
    NewsFileSequence files_;
    Rule rule_;
};
