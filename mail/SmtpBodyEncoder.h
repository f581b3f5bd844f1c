#pragma once
// A stored message as the send job puts it on the wire after DATA: every
// line ends in CR LF, a CR or an LF standing alone in the file included
// (RFC 5321 section 2.3.8: a client sends them only as a CR LF pair, and a
// server behind this one might read them as a line end and find an end of
// data there), a NUL left out first (so that CR NUL LF is one line end), and
// then the dot rule of every dot-ended text (`DotFrameWriter`). Fed chunk by
// chunk; a CR at the end of one chunk meets its LF in the next.
#include "mail/DotFrameWriter.h"

#include <string>
#include <string_view>

class SmtpBodyEncoder {
public:
    // Appends the wire form of the next stored bytes to `out`.
    void Encode(std::string_view bytes, std::string& out);
    // The end of the data: a CR LF for a last line without one, then "." CR LF.
    std::string Finish();

private:
    void EndLine(std::string& out);

    DotFrameWriter writer_;
    bool pendingCr_ = false;
};
