#pragma once
// Reads one reply of an upstream news server: the status line, and for the
// reply code that carries data, the data lines up to the "." line. Any
// other code ends the reply with its status line, so a one-line refusal of a
// list or overview command is seen at once. A server whose status line
// ends in CR LF ends its data only at CR LF "." CR LF (RFC 3977 section
// 3.1.1): a "." line behind a bare LF is a text it never stuffed; one whose
// status line ends in a bare LF ends it at a "." line ended by LF or CR LF.
// The lines are found in the bytes as they came, and NUL bytes are left out
// only of the lines' text (taken out first, "\0." would read as the end
// line). A reply is bounded: past kMaxReply bytes it is refused whole.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class NntpReplyReader {
public:
    static constexpr size_t kMaxReply = 4u * 1024 * 1024;

    enum class Result { kMore, kComplete, kTooLarge };

    // Starts the next reply; with `blockCode` a reply of that code carries
    // data lines (224 for XOVER, 215 for LIST).
    void Expect(int blockCode = 0);
    Result Feed(std::string_view bytes);

    bool IsComplete() const { return complete_; }
    // The code of the status line: its three leading digits, 0 otherwise.
    int Code() const { return code_; }
    // The status line without its line end (once it has arrived).
    const std::string& StatusLine() const { return status_; }
    // The status line ended in CR LF: the server's lines end so.
    bool StatusLineEndsInCrLf() const { return statusCrLf_; }
    // The data lines without line ends, leading dots unstuffed.
    std::vector<std::string> DataLines() const;
    // Bytes that arrived behind a single-line reply (an article's text
    // behind its status line), as they came; taking them empties the reader.
    std::string TakeRest();

    static int CodeOf(std::string_view line);

private:
    bool FindStatusLine();
    bool FindEndLine();

    int blockCode_ = 0;
    std::string buffer_;
    std::string status_;
    int code_ = 0;
    bool haveStatus_ = false;
    bool statusCrLf_ = false;
    // The data line under way follows a CR LF (the status line's, at first).
    bool afterCrLf_ = true;
    bool block_ = false;
    bool complete_ = false;
    // Where the data lines begin, where the scan for the "." line goes on,
    // and where the data ends once it was found.
    size_t dataStart_ = 0;
    size_t scanned_ = 0;
    size_t dataEnd_ = 0;
};
