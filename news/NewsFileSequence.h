#pragma once
// The lines of several news store files read one after the other, as
// NewsLineReader reads each; a file that can't be read gives no line.
#include "news/NewsLineReader.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class NewsFileSequence {
public:
    explicit NewsFileSequence(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    // The next line of the files; false once every file is read.
    bool Next(std::string& line) {
        while (!reader_ || !reader_->Next(line)) {
            if (next_ >= paths_.size()) return false;
            reader_ = std::make_unique<NewsLineReader>(paths_[next_++]);
        }
        return true;
    }

private:
    std::vector<std::string> paths_;
    size_t next_ = 0;
    std::unique_ptr<NewsLineReader> reader_;
};
