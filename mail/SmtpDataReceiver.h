#pragma once
// Turns what an SMTP client sends after "354" into the message as it is
// stored: NUL bytes dropped, stuffed dots taken out, the client's own
// envelope lines dropped from the header, and the end line found.
//
// The data ends at a line "." after a CR LF line end, wherever it falls in a
// read; a line "." ended by a bare LF ends it only while every line so far
// ended with a bare LF, so mixed line ends can't hide a second message
// behind a first one that another server would end elsewhere.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

class SmtpDataReceiver {
public:
    // The header block kept for the priority test; the rest of a longer
    // header is still filtered but not kept.
    static constexpr size_t kMaxHeaderBlock = 64 * 1024;
    static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

    // `maxBytes`: the most message bytes handed out; past it nothing more is
    // handed out and OverLimit() is true.
    explicit SmtpDataReceiver(uint64_t maxBytes = kNoLimit) : maxBytes_(maxBytes) {}

    // Takes received bytes and appends the message bytes they complete to
    // `out`. Answers how many bytes were used: all of them until the end line
    // has been read; what follows it belongs to the next command.
    size_t Feed(std::string_view bytes, std::string& out);

    bool Complete() const { return complete_; }
    bool OverLimit() const { return overLimit_; }
    // Message bytes handed out so far.
    uint64_t Size() const { return size_; }
    // The header lines as stored, up to the empty line (at most kMaxHeaderBlock).
    const std::string& HeaderBlock() const { return headerBlock_; }

    // True for a header line that names envelope data only this server may write.
    static bool IsEnvelopeLine(std::string_view line);

private:
    // A line this long without its LF is handed out in pieces.
    static constexpr size_t kLongLine = 8192;

    void FinishLine(std::string& out);
    void FlushPart(std::string& out);
    // Decides, once per line, about its stuffed dot and whether it is dropped.
    void LineHead();
    void Emit(std::string& out);

    uint64_t maxBytes_;
    uint64_t size_ = 0;
    std::string line_;
    std::string headerBlock_;
    bool lineStarted_ = false;   // part of the line was already handed out
    bool lineDropped_ = false;
    bool droppingFolded_ = false; // continuation lines of a dropped header line
    bool inHeader_ = true;
    bool firstLine_ = true;
    bool previousCrLf_ = false;
    bool sawCrLf_ = false;
    bool complete_ = false;
    bool overLimit_ = false;
};
