#pragma once
// The one rule for text sent with a "." line as its end: SMTP DATA, POP3
// RETR and TOP, NNTP articles and lists, and posts to an upstream news
// server. The end must be the only "." line that any reader finds, also one
// that drops NULs or ends a line at a CR standing alone:
// - a NUL never goes out (mail and news text holds none, and "\0." read
//   without its NUL is the end line);
// - a dot that begins a line (at the start, behind an LF or a CR) gets a
//   second dot, unless the text is stored in its wire form and already
//   doubled it: there only a dot right behind an LF (or at the start) is
//   taken as doubled, one behind a NUL left out or a lone CR is not; and a
//   stored line of that dot and NULs alone goes out empty.
// Every other byte goes out as it is. Fed in pieces; the state runs on.
#include <string>
#include <string_view>

class DotFrameWriter {
public:
    // kPlain: the text as the message holds it. kStuffed: its wire form,
    // leading dots doubled and the end line included.
    enum class Source { kPlain, kStuffed };

    explicit DotFrameWriter(Source source = Source::kPlain) : source_(source) {}

    // Appends the wire form of the next bytes to `out` (kStuffed: a line's
    // first dot goes out with the byte behind it).
    void Append(std::string_view bytes, std::string& out);
    void Put(char c, std::string& out);
    // Nothing of the current line has gone out yet.
    bool AtLineStart() const { return lineStart_; }

    // Lines built from stored or client text (each ending in CR LF) as the
    // body of a multi-line reply, the end line added.
    static std::string Block(std::string_view lines);

private:
    Source source_;
    bool lineStart_ = true;
    // The line starts right behind an LF (or at the text's start), nothing left out.
    bool exactStart_ = true;
    // kStuffed: a line's first dot, not yet sent, and whether NULs came behind it.
    bool heldDot_ = false;
    bool nulBehindDot_ = false;
};
