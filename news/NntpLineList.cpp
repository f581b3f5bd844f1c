/*
 * Hands each line of the files to the rule, which appends what it makes of it to lines_.
 */
#include "news/NntpLineList.h"

#include <utility>

NntpLineList::NntpLineList(std::string status, std::vector<std::string> paths, Rule rule)
    : NntpSliceRun(std::move(status)), files_(std::move(paths)), rule_(std::move(rule)) {}

bool NntpLineList::Advance() {
    std::string line;
    return Slice(kSliceLines, [&] {
        if (!files_.Next(line)) return false;
        rule_(line, lines_);
        return true;
    });
}
