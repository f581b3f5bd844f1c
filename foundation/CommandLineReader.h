#pragma once
// The command-line framing of the line-based servers (SMTP, POP3, NNTP,
// FTP): takes the next line off a session's input and says whether a line
// came, more bytes are needed, or the line was too long. It never sends; the
// service answers. The rest of a refused line is dropped as it comes, so it
// is never taken for commands of its own. Each service states its limits and
// where a line's text ends.
#include <cstddef>
#include <string>

class CommandLineReader {
public:
    enum class Result { kMore, kLine, kTooLong };

    struct Options {
        // The longest line taken: the bytes before its line feed, a CR among them.
        size_t maxLine = 512;
        // Bytes without a line feed that are refused at once; 0: as maxLine.
        size_t maxPending = 0;
        // A line's text ends at its first CR (true), or only a CR right
        // before the line feed goes (false).
        bool endAtFirstCr = true;
        // A NUL ends the line's text too.
        bool endAtNul = false;
    };

    explicit constexpr CommandLineReader(Options options) : options_(options) {}

    // Takes the next line off `input` into `line`. `skipping` is the
    // session's: it carries a refused line's rest from call to call.
    Result Next(std::string& input, bool& skipping, std::string& line) const;

private:
    size_t MaxPending() const { return options_.maxPending ? options_.maxPending : options_.maxLine; }
    void EndText(std::string& line) const;

    Options options_;
};
