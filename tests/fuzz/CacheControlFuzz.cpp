// Cache-Control and Pragma values as the proxy cache reads them, alone and
// as the field lines of a head.
#include "proxy/CacheControl.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CacheControl value = CacheControl::FromValue(text);
    value.Has("no-store");
    value.Has("private");
    CacheControl::FromHead(text, "Cache-Control").Has("public");
    CacheControl::FromHead(text, "Pragma").Has("no-cache");
    return 0;
}
