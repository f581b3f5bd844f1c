/*
 * Cuts commands off the front of a buffer that grows between calls. Next loops: it steps over
 * literal data still due, clears a refused line's rest and finds the current line's end. Then it
 * either starts the literal that line announces and goes round again, or hands out everything up
 * to that end. An incomplete command stays in the buffer and progress.scan is an offset into it,
 * so the caller passes the same pair each time and only appends in between.
 */
#include "mailbox/ImapCommandReader.h"

#include "foundation/StringHelpers.h"

#include <algorithm>

namespace {

// Whether the command word behind the tag is `word`.
bool IsCommand(const std::string& line, std::string_view word) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    const std::string_view command = std::string_view(line).substr(blank + 1);
    // The blank or end behind the word keeps "APPENDX" from counting as APPEND.
    return StrStartsWithNoCase(command, word) && (command.size() == word.size() || command[word.size()] == ' ');
}

// The bytes from `from` on of a line still without its end; a CR at the end
// may be the first half of that end.
size_t PendingText(const std::string& input, size_t from) {
    const size_t pending = input.size() - from;
    return pending > 0 && input.back() == '\r' ? pending - 1 : pending;
}

// Drops the input, but for a CR at its end that may begin the line end.
void DropAllButCr(std::string& input) { input.erase(0, PendingText(input, 0)); }

void DropBlankLines(std::string& input) {
    size_t blank = 0;
    while (input.compare(blank, 2, "\r\n") == 0) blank += 2;
    input.erase(0, blank);
}

} // namespace

ImapCommandReader::Result ImapCommandReader::Next(std::string& input, Progress& progress, std::string& line) const {
    while (true) {
        if (progress.literalLeft > 0) {
            // With 10 bytes due and 4 here, scan moves on by 4 and 6 stay due for the next call.
            const uint64_t take = std::min<uint64_t>(input.size() - progress.scan, progress.literalLeft);
            progress.scan += static_cast<size_t>(take);
            progress.literalLeft -= take;
            if (progress.literalLeft > 0) return Result::kMore;
        }
        if (progress.skipLine && !SkipRefusedLine(input, progress)) return Result::kMore;
        // Blank lines between commands are no commands.
        if (progress.scan == 0) DropBlankLines(input);
        size_t end = 0;
        if (const Result found = FindLineEnd(input, progress, end); found != Result::kCommand) return found;
        Literal literal;
        if (LiteralAt(input, progress.scan, end, literal)) {
            const Result result = StartLiteral(input, progress, end, literal, line);
            if (result == Result::kMore) continue;
            return result;
        }
        // Only the line's own trailing blanks go; literal data keeps its own.
        const size_t keep = progress.scan;
        // "a LOGIN {3}", CR LF and "ab " put keep at 16; if the line ends there, the literal's
        // blank stays.
        line = input.substr(0, end);
        input.erase(0, end + 2);
        progress.scan = 0;
        while (line.size() > keep && line.back() == ' ') line.pop_back();
        return Result::kCommand;
    }
}

ImapCommandReader::Result ImapCommandReader::NextLine(std::string& input, Progress& progress,
                                                      std::string& line) const {
    // Text is cut from offset 0 and scan is left alone, so this belongs between commands, when
    // scan is 0.
    if (progress.skipLine && !SkipRefusedLine(input, progress)) return Result::kMore;
    size_t end = 0;
    if (const Result found = FindLineEnd(input, progress, end); found != Result::kCommand) return found;
    line = input.substr(0, end);
    input.erase(0, end + 2);
    return Result::kCommand;
}

ImapCommandReader::Result ImapCommandReader::FindLineEnd(std::string& input, Progress& progress, size_t& end) const {
    // Searching from scan keeps a CR LF within literal data already passed from ending the line.
    end = input.find("\r\n", progress.scan);
    if (end == std::string::npos) {
        if (PendingText(input, progress.scan) <= options_.maxLine) return Result::kMore;
        // Earlier lines and literals of the command go too, so progress starts afresh with only
        // the skip left to do.
        DropAllButCr(input);
        progress = Progress{};
        progress.skipLine = true;
        return Result::kTooLong;
    }
    if (end - progress.scan > options_.maxLine) {
        input.erase(0, end + 2);
        progress.scan = 0;
        return Result::kTooLong;
    }
    return Result::kCommand;
}

bool ImapCommandReader::SkipRefusedLine(std::string& input, Progress& progress) {
    const size_t end = input.find("\r\n");
    if (end == std::string::npos) {
        DropAllButCr(input);
        return false;
    }
    input.erase(0, end + 2);
    progress.skipLine = false;
    return true;
}

bool ImapCommandReader::LiteralAt(const std::string& input, size_t scan, size_t end, Literal& literal) {
    if (end <= scan || input[end - 1] != '}') return false;
    // A brace before scan belongs to literal data or an earlier line and announces nothing here.
    const size_t open = input.rfind('{', end - 1);
    if (open == std::string::npos || open < scan) return false;
    size_t digitsEnd = end - 1;
    literal.synchronising = input[digitsEnd - 1] != '+';
    if (!literal.synchronising) literal.plus = --digitsEnd;
    const std::string digits = input.substr(open + 1, digitsEnd - open - 1);
    // Nineteen digits always fit 64 bits, so stoull can't throw.
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    literal.size = std::stoull(digits);
    return true;
}

uint64_t ImapCommandReader::LiteralLimit(const std::string& input) const {
    if (!options_.maxAppendLiteral || !IsCommand(input, "APPEND")) return options_.maxLiteral;
    return options_.maxAppendLiteral();
}

ImapCommandReader::Result ImapCommandReader::StartLiteral(std::string& input, Progress& progress, size_t end,
                                                          const Literal& literal, std::string& line) const {
    // The whole command is bounded too, however many literals it has.
    const uint64_t limit = LiteralLimit(input);
    // `end` counts the earlier literals: with both limits at 65536, a 60000-byte literal at end
    // 80000 makes 140002, over 131072, and is refused.
    if (literal.size > limit || end + 2 + literal.size > limit + options_.maxLine) {
        if (!literal.synchronising) return Result::kFatal;
        line = input.substr(0, end);
        input.erase(0, end + 2);
        progress.scan = 0;
        return Result::kLiteralTooBig;
    }
    size_t lineEnd = end;
    if (!literal.synchronising) {
        // The command reads as if the client had waited for the go-ahead.
        input.erase(literal.plus, 1);
        // For "a LOGIN {3+}" the end moves from 12 to 11, so scan becomes 13, the first data byte.
        --lineEnd;
    }
    progress.scan = lineEnd + 2;
    progress.literalLeft = literal.size;
    // A client whose data is already arriving needs no go-ahead; kMore sends Next round its loop.
    if (literal.synchronising && input.size() == progress.scan) return Result::kContinue;
    return Result::kMore;
}
