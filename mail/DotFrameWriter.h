#pragma once
// The one rule for text sent with a "." line as its end: SMTP DATA, POP3
// RETR and TOP, NNTP articles and lists, and posts to an upstream news
// server. The end must be the only "." line that any reader finds, also one
// that drops NULs or ends a line at a bare LF or a CR standing alone:
// - a NUL never goes out (mail and news text holds none, and "\0." read
//   without its NUL is the end line);
// - a dot that begins a line (at the start, behind an LF or a CR) gets a
//   second dot, unless the text is stored in its wire form and already
//   doubled it: there only a dot right behind CR LF (or at the start) is
//   taken as doubled; one behind a bare LF, a lone CR or a NUL left out is
//   not (a reader taking a bare LF for a line end would find a "." line
//   there); and a stored line of that dot and NULs alone goes out empty;
// - the text gets one end line (End): a stored text's own "." line goes
//   out as the end only when nothing but NULs follows it; one that more
//   text follows is a line of the text, and doubled.
// Every other byte goes out as it is. Fed in pieces; the state runs on.
#include <cstddef>
#include <string>
#include <string_view>

class DotFrameWriter {
public:
    // kPlain: the text as the message holds it. kStuffed: its wire form,
    // leading dots doubled and (mostly) the end line included.
    enum class Source { kPlain, kStuffed };

    explicit DotFrameWriter(Source source = Source::kPlain) : source_(source) {}

    // Appends the wire form of the next bytes to `out` (kStuffed: a line's
    // first dot goes out with the bytes behind it).
    void Append(std::string_view bytes, std::string& out);
    void Put(char c, std::string& out);
    // Appends the end line, and CR LF before it unless what went out ends
    // in CR LF; the text is then done.
    void End(std::string& out);

    // Lines built from stored or client text (each ending in CR LF) as the
    // body of a multi-line reply, the end line added.
    static std::string Block(std::string_view lines);

private:
    // kStuffed: what of a line that began with a dot behind CR LF waits for
    // the bytes after it: the dot, the dot and a CR, or the line "." CR LF.
    enum class Held { kNone, kDot, kDotCr, kDotLine };

    // Sends `c` as a byte of the text after any held bytes are settled.
    void PutText(char c, std::string& out);
    // Settles held bytes that `c` (not a NUL) follows; true when `c` is taken.
    bool Settle(char c, std::string& out);
    // Where the next CR, LF or NUL from `from` is; the size when none is.
    static size_t LineBreakOrNul(std::string_view bytes, size_t from);

    Source source_;
    bool lineStart_ = true;
    // The line starts right behind CR LF (or at the text's start), nothing left out.
    bool exactStart_ = true;
    // The last byte sent was a CR; the last two were CR LF (or none went out).
    bool afterCr_ = false;
    bool endsCrLf_ = true;
    Held held_ = Held::kNone;
    // NULs came behind a held dot.
    bool nulBehindDot_ = false;
};
