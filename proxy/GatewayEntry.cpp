#include "proxy/GatewayEntry.h"

#include "foundation/GatewayLineEntry.h"
#include "foundation/StringHelpers.h"
#include "server/EnglishDates.h"

#include <cctype>
#include <vector>

namespace {

bool ReadPort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

bool GatewayEntry::Parse(const std::string& value, GatewayEntry& entry) {
    const GatewayLineEntry line = GatewayLineEntry::Parse(value);
    if (!line.Has(GatewayLineEntry::kForwardItems)) return false;
    entry.targetHost = Trimmed(line.targetHost);
    entry.noRightsCheck = Trimmed(line.noRightsCheck) == "1";
    return !entry.targetHost.empty() && ReadPort(Trimmed(line.localPort), entry.localPort) &&
           ReadPort(Trimmed(line.targetPort), entry.targetPort);
}

std::string GatewayEntry::LogLine(const std::string& client, const char* protocol, const std::string& destination,
                                  uint16_t port, int64_t rxBytes, int64_t txBytes) {
    return StrPrintable(client.substr(0, 255)) + " " + AccessLogTime() + " " + protocol + " \"" +
           StrPrintable(destination.substr(0, 255)) + "\" " + std::to_string(port) + " Rx:" + std::to_string(rxBytes) +
           " Tx:" + std::to_string(txBytes);
}
