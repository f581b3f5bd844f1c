#pragma once
// Turns what an SMTP client sends after "354" into the message as it is
// stored: stuffed dots taken out, the client's own envelope lines dropped
// from the header, and the end line found.
//
// The data ends exactly at CR LF "." CR LF (the data's start counts as a
// line end), wherever it falls in a read: the bytes are looked at as they
// came, so a NUL beside a dot or a line end is never taken out first to make
// an end line. Message data is lines that end in CR LF; a NUL, a CR that is
// no part of a CR LF or an LF without its CR refuses the message, since
// those are the bytes on which two servers read the end in different
// places. From the first such byte on nothing more is handed out, and the
// end is still looked for: the true end keeps the dialogue in step; a line
// "." that another server would take for the end (its line ends bare, or a
// NUL beside its dot) ends the data too, and the session must close, as no
// byte behind it can be told for a command or for more data.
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
    // The data held a NUL, a bare CR or a bare LF: the message is refused.
    bool Refused() const { return refused_; }
    // The data ended at a line "." whose line ends were not both CR LF (see
    // above): the session can't go on after the refusal.
    bool EndedOutOfStep() const { return outOfStep_; }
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
    // Refuses the message when the line's bytes are no text of a CR LF line.
    void CheckBytes(bool whole);
    // A line "." as a reader that drops NULs, or that ends lines at a bare
    // LF, would read it.
    bool LooksLikeEndLine() const;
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
    // The line under way follows a CR LF (or is the data's first line).
    bool afterCrLf_ = true;
    bool complete_ = false;
    bool overLimit_ = false;
    bool refused_ = false;
    bool outOfStep_ = false;
};
