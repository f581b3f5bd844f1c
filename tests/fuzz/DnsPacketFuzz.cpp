// The DNS message reader: questions, records and compressed names.
#include "FuzzFolder.h"
#include "services/CDnsBaseFunktion.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DnsMessage message;
    CDnsBaseFunktion::ParseMessage(data, size, message);
    for (const auto* list : {&message.answers, &message.authority, &message.additional})
        for (const DnsRecord& record : *list)
            if (strnlen(record.name, sizeof record.name) >= sizeof record.name) std::abort();
    char name[256] = {};
    if (size > 12) CDnsBaseFunktion::DecodeName(data, size, 12, name);
    return 0;
}
