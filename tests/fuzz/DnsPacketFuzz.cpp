// The DNS message reader: questions, records and compressed names; and the
// same input as a TCP stream of length-prefixed messages.
#include "FuzzFolder.h"
#include "services/CDnsBaseFunktion.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DnsMessage message;
    CDnsBaseFunktion::ParseMessage(data, size, message);
    for (const auto* list : {&message.answers, &message.authority, &message.additional})
        for (const DnsRecord& record : *list)
            if (strnlen(record.name, sizeof record.name) >= sizeof record.name) std::abort();
    char name[256] = {};
    if (size > 12) CDnsBaseFunktion::DecodeName(data, size, 12, name);

    std::vector<uint8_t> stream(data, data + size), taken;
    size_t takenBytes = 0;
    while (CDnsBaseFunktion::TakeStreamMessage(stream, taken)) {
        takenBytes += 2 + taken.size();
        DnsMessage inner;
        CDnsBaseFunktion::ParseMessage(taken.data(), taken.size(), inner);
    }
    if (takenBytes + stream.size() != size) std::abort();
    return 0;
}
