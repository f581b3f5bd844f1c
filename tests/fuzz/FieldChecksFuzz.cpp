// The checks of a posted field: the first byte picks the kind, the rest is
// the value as the browser posted it. Every check answers, and a fault
// quotes at most a bounded, printable piece of the value.
#include "FuzzFolder.h"
#include "admin/AdminHome.h"
#include "admin/FieldChecks.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[SERVERADAPTER]\r\nServerIp=127.0.0.1,10.0.0.1\r\n"
                                         "[HTTPHOST]\r\nhost.test=www\r\n");
    static const bool home = (SetAdminHome(dir.Path()), true);
    (void)home;
    if (size == 0) return 0;
    constexpr int kKinds = static_cast<int>(FieldKind::Folder) + 1;
    const FieldCheckRow row{"f", "T1", static_cast<FieldKind>(data[0] % kKinds), (data[0] & 0x80) != 0, -1, 65535};
    const std::string fault = ValueFault(row, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (fault.size() > 400) std::abort();
    for (char c : fault)
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    return 0;
}
