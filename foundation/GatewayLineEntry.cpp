#include "foundation/GatewayLineEntry.h"

namespace {

const EntryLayout<GatewayLineEntry, 4> kLayout = {&GatewayLineEntry::localPort, &GatewayLineEntry::targetHost,
                                                  &GatewayLineEntry::targetPort, &GatewayLineEntry::noRightsCheck};

} // namespace

GatewayLineEntry GatewayLineEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

std::string GatewayLineEntry::Write() const { return WriteEntry(*this, kLayout); }
