#include "news/NntpSliceRun.h"

#include "mail/DotFrameWriter.h"
#include "news/NntpSessionState.h"
#include "platform/Clocks.h"

bool NntpSliceRun::Slice(size_t units, const std::function<bool()>& next) {
    const auto deadline = platform::SteadyNow() + kSliceTime;
    ++progress_;
    for (size_t done = 0; done < units; ++done) {
        if (!next()) return true;
        if (platform::SteadyNow() >= deadline) break;
    }
    return false;
}

std::string NntpSliceRun::Finish(NntpSessionState& session) {
    if (const std::optional<std::string> lines = Lines()) {
        session.output = DotFrameWriter::Block(*lines);
        session.state = NntpSessionState::kSendOutput;
    }
    return Status();
}
