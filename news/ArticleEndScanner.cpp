/*
 * Finds an article's end line and can write the stored form in the same pass, with state that
 * lasts across Feed calls. line_ follows the line as received and decides where the article ends;
 * stored_ follows the line as written and decides where a dot is doubled.
 */
#include "news/ArticleEndScanner.h"

size_t ArticleEndScanner::Feed(std::string_view data, std::string* stored) {
    if (stored) stored->reserve(stored->size() + data.size() + data.size() / 16);
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\n') {
            const bool end = line_ == kDotCr || (line_ == kDot && !crLfOnly_);
            if (stored) EndStoredLine(end, *stored);
            // With crLfOnly_, a bare LF gives kOther, so in "a\n.\r\n" the dot line is not the
            // end.
            line_ = crLfOnly_ && !afterCr_ ? kOther : kStart;
            afterCr_ = false;
            if (end) return i + 1;
            continue;
        }
        if (stored) StoreByte(c, line_ == kStart, *stored);
        if (line_ == kStart && c == '.') {
            line_ = kDot;
        } else if (line_ == kDot && c == '\r') {
            line_ = kDotCr;
        } else {
            line_ = kOther;
        }
        afterCr_ = c == '\r';
    }
    return npos;
}

void ArticleEndScanner::StoreByte(char c, bool wireLineStart, std::string& stored) {
    if (c == '\r') return;
    if (stored_ == Stored::kEmpty && c == '.') {
        if (wireLineStart) {
            stored += c;
            stored_ = Stored::kDot;
            return;
        }
        stored += "..";
    } else {
        stored += c;
    }
    stored_ = Stored::kText;
}

void ArticleEndScanner::EndStoredLine(bool end, std::string& stored) {
    // A lone "." that is not the end becomes "..".
    if (stored_ == Stored::kDot && !end) stored += '.';
    stored += "\r\n";
    stored_ = Stored::kEmpty;
}
