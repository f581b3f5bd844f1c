// The three entry points the daemon's extension host looks up by name, and
// what the library sets up when it is loaded and tears down when it is
// unloaded. Every other symbol of the library stays hidden.
#include "admin/CAdminRequest.h"
#include "admin/FormTables.h"
#include "foundation/CLanguage.h"
#include "http/IsapiTypes.h"

#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kExtensionVersion = 0x00070005;
const char* const kDescription = "Ixta Administrations Dll";

// The message texts as they were when the library was loaded.
std::unique_ptr<CLanguage> g_AdminLanguage;

__attribute__((constructor)) void AttachLibrary() {
    g_AdminLanguage = std::make_unique<CLanguage>();
    SetAdminTables(InstalledAdminTables());
}

__attribute__((destructor)) void DetachLibrary() { g_AdminLanguage.reset(); }

} // namespace

ISAPI_EXPORT win::ISAPI_BOOL GetExtensionVersion(win::HSE_VERSION_INFO* version) {
    if (!version) return win::ISAPI_FALSE;
    version->dwExtensionVersion = kExtensionVersion;
    std::strncpy(version->lpszExtensionDesc, kDescription, sizeof version->lpszExtensionDesc - 1);
    version->lpszExtensionDesc[sizeof version->lpszExtensionDesc - 1] = '\0';
    return win::ISAPI_TRUE;
}

ISAPI_EXPORT uint32_t HttpExtensionProc(win::EXTENSION_CONTROL_BLOCK* block) {
    if (!block) return win::HSE_STATUS_ERROR;
    try {
        CAdminRequest request(block);
        return request.Dispatch();
    } catch (...) {
        return win::HSE_STATUS_ERROR;
    }
}

ISAPI_EXPORT win::ISAPI_BOOL TerminateExtension(uint32_t) { return win::ISAPI_TRUE; }
