#pragma once
// Finds the line holding a single "." that ends an article, across reads
// that may split it anywhere (also a dot line at the very start).
//
// A posted article ends at such a line behind any LF, ended by LF or CR LF,
// as a client may end its lines in LF alone. An upstream server whose status
// line ended in CR LF ends the article only at CR LF "." CR LF (RFC 3977
// section 3.1.1): a bare LF is no line end of that server's, so a "." line
// behind one is text it never stuffed, and taken for the end it would leave
// the rest of the article to be read as the replies to the next commands.
#include <cstddef>
#include <string>
#include <string_view>

class ArticleEndScanner {
public:
    // `crLfOnly`: the article comes from a server whose lines end in CR LF.
    explicit ArticleEndScanner(bool crLfOnly = false) : crLfOnly_(crLfOnly) {}

    // The count of bytes of `data` up to and including the end line's LF, or
    // npos when the article goes on past this block. With `stored`, those
    // bytes are appended in the stored form of an article file: every line
    // ends in CR LF and any other CR is left out. A line of the file that
    // begins with a dot the server did not stuff (a CR left out before it, a
    // bare LF taken for a line end), or that holds a "." which is not the
    // end, gets a second dot: the file's only "." line is its end.
    size_t Feed(std::string_view data, std::string* stored = nullptr);
    // Starts the next article, read as the constructor says.
    void Reset(bool crLfOnly = false) { *this = ArticleEndScanner(crLfOnly); }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    // `wireLineStart`: `c` begins a line of the server's.
    void StoreByte(char c, bool wireLineStart, std::string& stored);
    void EndStoredLine(bool end, std::string& stored);

    // What the current line holds so far (kStart: nothing, and it can be the end line).
    enum Line { kStart, kDot, kDotCr, kOther };
    Line line_ = kStart;
    bool crLfOnly_ = false;
    // The byte before was a CR.
    bool afterCr_ = false;
    // What the stored form's current line holds so far.
    enum class Stored { kEmpty, kDot, kText };
    Stored stored_ = Stored::kEmpty;
};
