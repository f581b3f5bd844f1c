// Drives what a Gopher server sends the proxy: a menu fed in uneven pieces,
// its end line found or not, and the page made of it, where no text of the
// server's may open a tag of its own.
#include "proxy/CGopherProxy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CGopherProxy gopher("/1/menu");
    gopher.SetIconHost("ixta.intern", 8081);
    char buffer[65536];
    gopher.GetRequest(buffer, sizeof buffer);
    size_t piece = 1;
    for (size_t at = 0; at < input.size() && !gopher.IsComplete(); at += piece, piece = piece * 5 % 23 + 1)
        gopher.AddData(input.data() + at, std::min(piece, input.size() - at));
    std::string page;
    for (int32_t count; (count = gopher.ReadOutput(buffer, sizeof buffer)) > 0;) page.append(buffer, count);
    if (page.find("<b>") != std::string::npos || page.find("<script") != std::string::npos) __builtin_trap();
    return 0;
}
