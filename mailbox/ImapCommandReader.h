#pragma once
// The command framing of the IMAP server: takes the next whole command off a
// session's input, its literals ("{n}" and "{n+}" at a line's end, then n
// bytes) included, and says whether a command came, more bytes are needed,
// or the command was refused. It never sends: when a synchronising literal
// waits for the client's go-ahead it says so, and the service sends the
// continuation. A refused line's rest is dropped as it comes.
#include <cstddef>
#include <cstdint>
#include <string>

class ImapCommandReader {
public:
    enum class Result {
        kMore,
        // More bytes are needed, and the client waits for the continuation.
        kContinue,
        kCommand,
        // A line longer than the limit; no command text is given.
        kTooLong,
        // A synchronising literal over its limit: the command up to it is given,
        // its data never comes.
        kLiteralTooBig,
        // A non-synchronising literal over its limit: its data is on its way and
        // can't be told from commands, so the session ends.
        kFatal,
    };

    struct Options {
        // The longest line; literal data is not counted.
        size_t maxLine = 65536;
        // Literals other than an APPEND's.
        uint64_t maxLiteral = 64 * 1024;
        // An APPEND's literals; asked only when one comes, so a changed
        // setting holds from the next command on.
        uint64_t (*maxAppendLiteral)() = nullptr;
    };

    // How far the command at the start of the input has been read: the
    // offset of its current line, the literal bytes still to come, and
    // whether a refused line's rest is being dropped. Kept by the session.
    struct Progress {
        size_t scan = 0;
        uint64_t literalLeft = 0;
        bool skipLine = false;
    };

    explicit constexpr ImapCommandReader(Options options) : options_(options) {}

    // Takes the next command off `input` into `line` (CR LF ending its last
    // line taken off, with that line's trailing blanks).
    Result Next(std::string& input, Progress& progress, std::string& line) const;
    // Takes the next plain line off `input` into `line`, CR LF taken off: a
    // response within AUTHENTICATE. A blank line counts, no literal is read
    // and no blank is trimmed. kCommand when the line came, else kMore or
    // kTooLong; a refused line's rest is dropped by whichever call comes next.
    Result NextLine(std::string& input, Progress& progress, std::string& line) const;

private:
    struct Literal {
        uint64_t size = 0;
        bool synchronising = true;
        // Where its "+" stands, when it has one.
        size_t plus = 0;
    };

    // Finds the end of the line that begins at progress.scan: kCommand with
    // `end` set when it came within the limit, else kMore or kTooLong.
    Result FindLineEnd(std::string& input, Progress& progress, size_t& end) const;
    // Drops the rest of a refused line as it comes; true once its end has gone.
    static bool SkipRefusedLine(std::string& input, Progress& progress);
    // The literal announced at the end of the line ending at `end`, if any.
    static bool LiteralAt(const std::string& input, size_t scan, size_t end, Literal& literal);
    uint64_t LiteralLimit(const std::string& input) const;
    // Reads the literal announced by the line ending at `end`; kMore or
    // kContinue when its data is to be read, else the refusal.
    Result StartLiteral(std::string& input, Progress& progress, size_t end, const Literal& literal,
                        std::string& line) const;

    Options options_;
};
