// Drives what the RTSP proxy reads from players: a request fed in uneven
// pieces, and the log text of the same bytes.
#include "proxy/CRtspHeader.h"
#include "proxy/RtspLogText.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    CRtspHeader header;
    RtspLogText text;
    size_t offset = 0;
    size_t piece = 1;
    bool complete = false;
    while (offset < size) {
        const size_t length = size - offset < piece ? size - offset : piece;
        complete = header.Parse(bytes + offset, length);
        if (text.Take(bytes + offset, length, 4096).size() > 4096) __builtin_trap();
        offset += length;
        piece = piece * 5 % 23 + 1;
    }
    if (complete) {
        uint64_t body = header.GetBodyLength();
        for (const auto& part : header.GetBodyPieces()) body += part.size();
        // The body is exactly what the head announced; nothing beyond it counts.
        if (body != static_cast<uint64_t>(header.GetContentLength()) && header.GetContentLength() > 0) __builtin_trap();
        if (body + header.GetHeadLength() + header.GetSurplus().size() > size) __builtin_trap();
        std::string request;
        header.BuildRequest(request);
        std::string host;
        uint16_t port = 554;
        header.GetHostAndPort(host, port);
    }
    header.Reset();
    if (header.GetRemaining() != 0 || !header.GetBodyPieces().empty()) __builtin_trap();
    return 0;
}
