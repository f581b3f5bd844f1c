#include "news/NntpLineList.h"

#include <utility>

NntpLineList::NntpLineList(std::string status, std::vector<std::string> paths, Rule rule)
    : NntpSliceRun(std::move(status)), paths_(std::move(paths)), rule_(std::move(rule)) {}

bool NntpLineList::Advance() {
    std::string line;
    return Slice(kSliceLines, [&] {
        while (!reader_ || !reader_->Next(line)) {
            if (nextPath_ >= paths_.size()) return false;
            reader_ = std::make_unique<NewsLineReader>(paths_[nextPath_++]);
        }
        rule_(line, lines_);
        return true;
    });
}
