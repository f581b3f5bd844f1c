// Feeds upstream SMTP replies to the reply reader in reads cut where the
// input's first byte says, and checks that every reply it hands out is one
// whole reply within the bound and that no byte is lost or invented.
#include "mail/SmtpReplyReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string expected;
    for (char c : input)
        if (c != '\0') expected.push_back(c);
    SmtpReplyReader reader;
    std::string taken, reply;
    for (size_t at = 0; at < input.size(); at += cut) {
        reader.Append(input.substr(at, cut));
        for (;;) {
            const SmtpReplyReader::Result result = reader.Take(reply);
            if (result == SmtpReplyReader::Result::kTooLong) return 0;
            if (result == SmtpReplyReader::Result::kIncomplete) break;
            if (reply.empty() || reply.back() != '\n' || reply.size() > SmtpReplyReader::kMaxReply) std::abort();
            taken += reply;
        }
    }
    if (expected.compare(0, taken.size(), taken) != 0) std::abort();
    return 0;
}
