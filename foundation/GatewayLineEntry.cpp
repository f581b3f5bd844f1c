/*
 * Maps a forward's stored line to fields and back, and tells which port, if any, the entry has a
 * gateway listen on.
 */
#include "foundation/GatewayLineEntry.h"

#include "foundation/StringHelpers.h"

#include <cctype>

namespace {

const EntryLayout<GatewayLineEntry, 4> kLayout = {&GatewayLineEntry::localPort, &GatewayLineEntry::targetHost,
                                                  &GatewayLineEntry::targetPort, &GatewayLineEntry::noRightsCheck};

} // namespace

GatewayLineEntry GatewayLineEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

std::string GatewayLineEntry::Write() const { return WriteEntry(*this, kLayout); }

std::optional<uint16_t> GatewayLineEntry::ReadPort(const std::string& item) {
    const std::string_view text = StrTrimmed(item);
    // Five characters are enough for 65535 and keep the value at 99999 or less, so it can't
    // overflow before the range check; "00080" reads as 80, while "000080" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::optional<uint16_t> GatewayLineEntry::ListeningPort() const {
    if (!Has(kForwardItems) || StrTrimmed(targetHost).empty() || !ReadPort(targetPort)) return std::nullopt;
    return ReadPort(localPort);
}
