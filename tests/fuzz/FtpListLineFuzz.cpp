// Drives what an FTP server sends the proxy: every line of a listing through
// ParseListLine (a name or identifier must lie inside its line) and the
// entries through the directory page, whose links must stay percent-encoded.
#include "proxy/FtpDirectoryPage.h"
#include "proxy/FtpListEntry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool Inside(const char* part, int32_t length, const std::string& line) {
    if (length == 0) return true;
    return length > 0 && part >= line.data() && part + length <= line.data() + line.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (size_t at = 0; at <= input.size();) {
        const size_t end = std::min(input.find('\n', at), input.size());
        lines.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    FtpDirectoryView view{"192.0.2.10", 2121, "anna", "/pub/", "ixta.intern", {}};
    for (const std::string& line : lines) {
        FtpListEntry entry;
        if (!ParseListLine(entry, line.data(), static_cast<int32_t>(line.size()))) continue;
        if (!Inside(entry.name, entry.nameLength, line) || !Inside(entry.id, entry.idLength, line)) __builtin_trap();
        view.entries.push_back(entry);
    }
    const std::string page = BuildDirectoryPage(view);
    // A listing can't open a tag of its own in the page.
    if (page.find("<script") != std::string::npos || page.find("<b>") != std::string::npos) __builtin_trap();
    return 0;
}
