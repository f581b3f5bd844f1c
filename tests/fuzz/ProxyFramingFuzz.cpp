// Drives what the HTTP proxy reads from its peers: a response head with its
// framing, a chunked body fed in uneven pieces, and a URL for the lists.
#include "proxy/CProxyServer.h"
#include "proxy/HttpBodyFraming.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Splits the input after its first empty line, frames the head as a response and feeds the rest to
// that framing. The whole input is then read as a chunked body twice, in one call and in pieces,
// and both readings must agree. Last, the URL and proxy login parsers get the same bytes with
// their results ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find("\r\n\r\n");
    const std::string head = split == std::string::npos ? input : input.substr(0, split + 4);
    const std::string rest = split == std::string::npos ? std::string() : input.substr(split + 4);

    HttpBodyFraming framing;
    const int32_t status = HttpBodyFraming::ReadStatus(head);
    if (framing.FrameResponse(head, status, size % 2 ? "HEAD" : "GET")) {
        size_t offset = 0;
        size_t piece = 1;
        while (offset < rest.size() && !framing.Done() && !framing.Failed()) {
            const std::string part = rest.substr(offset, piece);
            const size_t taken = framing.Consume(part.data(), part.size());
            if (taken > part.size()) __builtin_trap();
            // A piece taken only in part ends the feeding; the bytes left over are not offered
            // again.
            if (taken < part.size()) break;
            offset += part.size();
            // Sizes run 1, 4, 13, 6, 2, 7 and so on; the + 1 keeps them above 0, which would stall
            // the loop.
            piece = piece * 3 % 17 + 1;
        }
    }
    HttpBodyFraming::ResponseCloses(head);

    // Chunks end in the same place, and break alike, in any pieces.
    HttpBodyFraming chunked;
    chunked.Start(HttpBodyFraming::Kind::Chunked);
    const size_t whole = chunked.Consume(input.data(), input.size());
    if (whole > input.size()) __builtin_trap();
    HttpBodyFraming pieces;
    pieces.Start(HttpBodyFraming::Kind::Chunked);
    size_t taken = 0;
    // Pieces cycle through 1, 6, 5 and 13 bytes.
    for (size_t offset = 0, piece = 1; offset < input.size() && !pieces.Done() && !pieces.Failed();
         offset += piece, piece = piece * 5 % 13 + 1) {
        const size_t length = std::min(piece, input.size() - offset);
        const size_t part = pieces.Consume(input.data() + offset, length);
        taken += part;
        if (part < length) break;
    }
    if (pieces.Done() != chunked.Done() || pieces.Failed() != chunked.Failed()) __builtin_trap();
    // Byte counts are compared only for a finished body, not after a failure.
    if (chunked.Done() && taken != whole) __builtin_trap();

    CProxyServer::IsUrlAllowed(CProxyServer::NormaliseUrl(input), {"*a*", "+*b?c*"}, 1);
    std::string user, password;
    CProxyServer::DecodeProxyAuthorization(input, user, password);
    return 0;
}
