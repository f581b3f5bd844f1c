// What the SNTP server and the clock query make of a datagram: the server
// answers client requests in place; the query takes only an answer to its
// own request.
#include "services/SntpMessage.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> message(data, data + std::min(size, sntp::kMaxMessage));
    if (message.size() >= sntp::kMessageSize && sntp::ModeOf(message.data()) == sntp::kModeClient) {
        sntp::MakeAnswer(message.data(), sntp::NowMilliseconds(), 0);
    }
    const uint64_t sent = size >= sntp::kOriginateStamp + 8 ? sntp::GetStamp(data + sntp::kOriginateStamp) : 0;
    if (sntp::IsAnswerTo(data, size, sent)) {
        const int64_t t = sntp::UnixMillisecondsOf(sntp::GetStamp(data + sntp::kTransmitStamp));
        sntp::ActionFor(sntp::ClockOffset(t, t, t, t));
    }
    return 0;
}
