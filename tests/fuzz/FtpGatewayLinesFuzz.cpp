// Drives the FTP gateway's control-line splitting and its PORT/"227"
// address parser with reads cut at every few bytes.
#include "proxy/CFtpGateway.h"
#include "proxy/FtpControlLines.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    FtpControlLines lines;
    std::string passed;
    const size_t step = size ? 1 + data[0] % 13 : 1;
    for (size_t at = 0; at < size; at += step) {
        lines.Append(text + at, size - at < step ? size - at : step);
        std::string piece;
        bool whole = false;
        while (lines.Next(piece, whole)) {
            if (piece.size() > FtpControlLines::kMaxLine) __builtin_trap();
            passed += piece;
            std::string address;
            uint16_t port = 0;
            if (whole) CFtpGateway::ParseHostPort(piece, address, port);
        }
        if (lines.Held().size() > FtpControlLines::kMaxLine) __builtin_trap();
    }
    // Nothing is lost or reordered on the way.
    if (passed + lines.Held() != std::string(text, size)) __builtin_trap();
    return 0;
}
