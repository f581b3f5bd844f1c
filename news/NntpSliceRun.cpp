/*
 * Puts the found lines into the session as a dot-framed block; a line alone leaves it untouched.
 */
#include "news/NntpSliceRun.h"

#include "mail/DotFrameWriter.h"
#include "news/NntpSessionState.h"

std::string NntpSliceRun::Finish(NntpSessionState& session) {
    if (const std::optional<std::string> lines = Lines()) {
        session.output = DotFrameWriter::Block(*lines);
        session.state = NntpSessionState::kSendOutput;
    }
    return Status();
}
