/*
 * Reads one configured forward into an entry and builds the log line with a client's destination
 * and byte counts; splitting the text is left to GatewayLineEntry.
 */
#include "proxy/GatewayEntry.h"

#include "foundation/GatewayLineEntry.h"
#include "foundation/StringHelpers.h"
#include "server/EnglishDates.h"

#include <vector>

bool GatewayEntry::Parse(const std::string& value, GatewayEntry& entry) {
    const GatewayLineEntry line = GatewayLineEntry::Parse(value);
    const std::optional<uint16_t> localPort = line.ListeningPort();
    if (!localPort) return false;
    entry.localPort = *localPort;
    // Dereferenced without a test of its own: the ListeningPort() check above must vouch for this
    // port too.
    entry.targetPort = *GatewayLineEntry::ReadPort(line.targetPort);
    entry.targetHost = std::string(StrTrimmed(line.targetHost));
    entry.noRightsCheck = StrTrimmed(line.noRightsCheck) == "1";
    return true;
}

std::string GatewayEntry::LogLine(const std::string& client, const char* protocol, const std::string& destination,
                                  uint16_t port, int64_t rxBytes, int64_t txBytes) {
    // Both texts are cut to 255 bytes before StrPrintable sees them, which bounds its work.
    return StrPrintable(client.substr(0, 255)) + " " + AccessLogTime() + " " + protocol + " \"" +
           StrPrintable(destination.substr(0, 255)) + "\" " + std::to_string(port) + " Rx:" + std::to_string(rxBytes) +
           " Tx:" + std::to_string(txBytes);
}
