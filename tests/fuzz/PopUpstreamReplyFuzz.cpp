// Upstream POP3 replies as the fetch job reads them: a STAT and LIST reply
// through the command machine, and RETR data cut at the first byte's value.
#include "mail/CFetchMail.h"
#include "mail/PopClientState.h"
#include "mail/PopMessageData.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    static CFetchMail job;
    PopClientState state;
    state.commandState = PopClientState::CommandState::kStat;
    state.reply = "+OK " + std::to_string(data[0] % 64 + 1) + " 100\r\n";
    std::string output;
    job.ProcessPopReply(state, output);
    state.reply = text;
    output.clear();
    if (state.commandState == PopClientState::CommandState::kList) job.ProcessPopReply(state, output);

    // Read as the job reads a server whose first line ends as this one's.
    PopMessageData message(PopMessageData::StatusLineEndsInCrLf(text));
    const size_t piece = data[0] % 16 + 1;
    bool stored = true;
    for (size_t at = 0; at < text.size(); at += piece)
        message.Add(std::string_view(text).substr(at, piece), [](std::string_view) { return true; }, stored);
    return 0;
}
