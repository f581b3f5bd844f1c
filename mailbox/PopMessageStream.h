#pragma once
// Turns the bytes of a stored message into what RETR or TOP sends: the dot
// rule of every dot-ended text (`DotFrameWriter`: leading dots doubled, no
// NUL sent), TOP stops after the head and the
// asked number of body lines, and the end gets the terminating ".". Fed
// chunk by chunk, so neither reply is ever built whole in memory.
#include "mail/DotFrameWriter.h"

#include <cstddef>
#include <cstdint>
#include <string>

class PopMessageStream {
public:
    // RETR: the message byte for byte, dot-stuffed, NULs left out.
    static PopMessageStream WholeMessage();
    // TOP: the head, its empty line and `bodyLines` lines of the body (all
    // of them when negative); every line ends with CR LF.
    static PopMessageStream HeadAndLines(int64_t bodyLines);

    // Appends what the next message bytes give to `out`.
    void Feed(const char* data, size_t size, std::string& out);
    // True once TOP has every line it wants: the rest of the file is not needed.
    bool Complete() const { return complete_; }
    // Appends the end of the reply, after the last fed byte.
    void Finish(std::string& out);

private:
    void FeedTopByte(char byte, std::string& out);
    void EndTopLine(std::string& out);

    bool top_ = false;
    int64_t bodyLines_ = -1;
    bool inHead_ = true;
    DotFrameWriter writer_;
    // Nothing of TOP's current line has gone out.
    bool lineEmpty_ = true;
    bool pendingCr_ = false;
    bool complete_ = false;
    // RETR: some byte of the message went out.
    bool sentAny_ = false;
};
