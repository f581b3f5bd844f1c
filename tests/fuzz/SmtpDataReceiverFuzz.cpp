// Feeds message data to the SMTP data reader in reads cut where the input's
// first byte says, and checks what it hands out against its own promises.
#include "mail/SmtpDataReceiver.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    SmtpDataReceiver receiver(size % 3 == 0 ? 100 : SmtpDataReceiver::kNoLimit);
    std::string message;
    for (size_t at = 0; at < input.size() && !receiver.Complete(); at += cut) {
        const std::string_view read = input.substr(at, cut);
        const size_t used = receiver.Feed(read, message);
        if (used > read.size() || (used < read.size() && !receiver.Complete())) std::abort();
    }
    // What is handed out is CR LF lines: no NUL, no CR or LF outside a pair.
    if (message.find('\0') != std::string::npos) std::abort();
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r' && (i + 1 == message.size() || message[i + 1] != '\n')) std::abort();
        if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) std::abort();
    }
    if (receiver.EndedOutOfStep() && !receiver.Refused()) std::abort();
    if (receiver.Size() != message.size()) std::abort();
    if (receiver.HeaderBlock().size() > SmtpDataReceiver::kMaxHeaderBlock) std::abort();
    return 0;
}
