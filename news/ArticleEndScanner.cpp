#include "news/ArticleEndScanner.h"

size_t ArticleEndScanner::Feed(std::string_view data) {
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\n') {
            const bool end = line_ == kDot || line_ == kDotCr;
            line_ = kStart;
            if (end) return i + 1;
        } else if (line_ == kStart && c == '.') {
            line_ = kDot;
        } else if (line_ == kDot && c == '\r') {
            line_ = kDotCr;
        } else {
            line_ = kOther;
        }
    }
    return npos;
}
