// Drives the Telnet gateway's line editor with chunks cut at every few
// bytes: Telnet commands split across chunks, editing keys, line ends.
#include "proxy/CTelnetGateway.h"
#include "proxy/TelnetGatewayState.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    TelnetGatewayState record;
    std::string line, echo;
    const size_t step = size ? 1 + data[0] % 7 : 1;
    for (size_t at = 0; at < size; at += step) {
        const size_t count = size - at < step ? size - at : step;
        if (CTelnetGateway::EditLine(record, text + at, count, line, (data[0] & 0x80) != 0, echo)) {
            line.clear();
            record.cursor = 0;
        }
        if (record.cursor > line.size() || line.size() > CTelnetGateway::kMaxLine ||
            record.telnetCommands.size() > CTelnetGateway::kMaxCommands)
            __builtin_trap();
    }
    return 0;
}
