#pragma once
// Finds the line holding a single "." that ends a posted article, across
// reads that may split it anywhere (also a dot line at the very start).
#include <cstddef>
#include <string_view>

class ArticleEndScanner {
public:
    // The count of bytes of `data` up to and including the end line's LF, or
    // npos when the article goes on past this block.
    size_t Feed(std::string_view data);
    void Reset() { line_ = kStart; }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    // What the current line holds so far.
    enum Line { kStart, kDot, kDotCr, kOther };
    Line line_ = kStart;
};
