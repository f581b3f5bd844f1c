// The monitor's password check of a client's first chunk against the
// administration's user file.
#include "FuzzFolder.h"
#include "server/CMonitor.h"

#include <filesystem>
#include <string_view>

// Traps whenever CMonitor::IsAdmitted and a plain prefix test disagree on the input, so a wrong
// refusal counts as much as a wrong admission.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[SERVERADAPTER]\r\n");
    // The static initialiser writes both files on the first input only; later inputs reuse them.
    static const bool made = [&dir] {
        std::filesystem::create_directories(dir.File("admin/admin"));
        dir.Write("admin/admin/.htaccess", "# admin\nAuthType Basic\nAuthUserFile admin/.htpasswd\nrequire valid-user\n");
        dir.Write("admin/.htpasswd", "# users\n\t\nadmin:5ebe2294ecd0e0f08eab7690d2a6ee69\n");
        return true;
    }();
    (void)made;
    const std::string_view chunk(reinterpret_cast<const char*>(data), size);
    // Bytes after the entry don't matter: the prefix test still expects admission.
    if (CMonitor::IsAdmitted("192.0.2.1", chunk) != chunk.starts_with("admin:5ebe2294ecd0e0f08eab7690d2a6ee69"))
        __builtin_trap();
    return 0;
}
