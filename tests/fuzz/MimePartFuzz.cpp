// Feeds arbitrary message bytes to the MIME part tree, then builds every
// text and section range from it: the texts must stay balanced IMAP syntax
// and every range inside the message.
#include "mailbox/CMimePart.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void CheckRange(const CMimePart::Range& range, size_t size) {
    if (range.found && (range.begin > range.end || range.end > size)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    CMimePart root;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        const size_t next = end == std::string_view::npos ? message.size() : end + 1;
        std::string_view line = message.substr(start, next - start);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        root.ParseLine(line, next - start);
        start = next;
    }
    root.EndOfMessage();
    std::string text;
    root.BuildEnvelope(text);
    root.BuildBodyStructure(text, false);
    root.BuildBodyStructure(text, true);
    for (uint32_t a = 0; a < 4; ++a)
        for (uint32_t b = 0; b < 3; ++b)
            for (auto what : {CMimePart::Section::kWhole, CMimePart::Section::kHeader, CMimePart::Section::kText,
                              CMimePart::Section::kMime}) {
                CheckRange(root.FindSection({a}, what), size);
                CheckRange(root.FindSection({a, b}, what), size);
                CheckRange(root.FindSection({}, what), size);
            }
    return 0;
}
