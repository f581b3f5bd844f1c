// Loading, choosing and unloading the libraries of the extension and filter host.
#include "http/CHttpIsapi.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "http/IsapiCall.h"
#include "http/IsapiModule.h"
#include "platform/FileSystemNames.h"
#include "server/CConnection.h"
#include "server/ServiceTable.h"
#include "server/CServer.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <cstring>

namespace {

const char* const kServerLog = "Server.log";

// The values of a section in the order of its keys; none when it is missing.
std::vector<std::pair<std::string, std::string>> SectionEntries(CConfig& config, const char* section) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string list;
    // A null key asks for the section's list of keys, which is then split and looked up one by
    // one. A key whose value can't be read is left out, so the result can be shorter than the
    // list.
    if (!config.GetValue(section, nullptr, list)) return entries;
    std::vector<std::string> keys;
    CConfig::SplitConfigList(list, keys);
    for (const std::string& key : keys) {
        std::string value;
        if (config.GetValue(section, key.c_str(), value)) entries.emplace_back(key, value);
    }
    return entries;
}

bool NamesLibrary(const std::string& value) {
    return value.size() >= 5 && StrCompareNoCase(value.substr(value.size() - 4), ".dll") == 0;
}

// The cast is unchecked: Function must match the signature and calling convention of the export.
// Callers test the result for null before they call it.
template <class Function>
Function Entry(const IsapiModule& module, const char* name) {
    return reinterpret_cast<Function>(module.library.Symbol(name));
}

} // namespace

CHttpIsapi::CHttpIsapi(bool forProxy) : forProxy(forProxy) {
    CConfig config;
    // The ports the services of this pass were opened on.
    ConfigPort = ServiceTable::ConfigPort(config);
    HttpPort = ServiceTable::PortFor(config, "HttpPort", 80);
    HttpsPort = ServiceTable::PortFor(config, "HttpsPort", 443);
    ProxyServerPort = ServiceTable::PortFor(config, "ProxyServerPort", 8080);
    LoadConfiguredModules();
}

namespace {

// Sessions their extensions never ended, and the libraries they run in: kept
// for the rest of the process, since an extension's own thread may still use
// them. Never destroyed.
struct KeptForever {
    std::mutex lock;
    std::vector<std::unique_ptr<IsapiCall>> calls;
    std::vector<std::unique_ptr<IsapiModule>> modules;
};

// Held through a pointer that is never deleted: a plain static object would be destroyed at
// process exit, and its modules and records with it, while extension threads may still run.
KeptForever& Kept() {
    static KeptForever* kept = new KeptForever;
    return *kept;
}

// The member pointer picks which of the two lists takes the item. The caller's pointer is null
// afterwards, but the object itself doesn't move, so raw pointers to it stay valid.
template <class Item>
void KeepForever(std::unique_ptr<Item>& item, std::vector<std::unique_ptr<Item>> KeptForever::*list) {
    std::lock_guard<std::mutex> lock(Kept().lock);
    (Kept().*list).push_back(std::move(item));
}

} // namespace

// The order matters: the modules with open sessions must be known before UnloadAll closes the
// others, and the records go last.
CHttpIsapi::~CHttpIsapi() {
    WaitForCalls();
    std::set<IsapiModule*> stillInUse = WaitForOpenSessions();
    UnloadAll(stillInUse);
    std::lock_guard<std::mutex> lock(m_CallLock);
    // A session its extension never ended keeps its record: the extension's
    // own thread may still read the control block.
    for (auto& call : m_PendingCalls) {
        if (!call->done)
            KeepForever(call, &KeptForever::calls);
        else
            WaitForCallbacksToLeave(*call);
    }
    // Entries handed to KeepForever are null by now, so this destroys only the records of ended
    // sessions.
    m_PendingCalls.clear();
}

// The callback that ended a session still holds the record's lock on its way
// out: taking the lock once means it has left, and the record may go.
void CHttpIsapi::WaitForCallbacksToLeave(IsapiCall& call) {
    // The mutex is recursive, so this proves something only when the calling thread doesn't hold
    // it already; otherwise the lock succeeds at once.
    std::lock_guard<std::recursive_mutex> left(call.lock);
}

// Gives extensions that left sessions pending a last moment to end them;
// answers the modules whose sessions are still open.
std::set<IsapiModule*> CHttpIsapi::WaitForOpenSessions() {
    std::set<IsapiModule*> open;
    // Bounds a real wait for extension threads, which a replaced clock must not stretch.
    const auto deadline = std::chrono::steady_clock::now() + kSessionEndBound;
    for (;;) {
        // Built anew on each pass, so a module whose sessions have ended in the meantime drops
        // out.
        open.clear();
        {
            // Held for the look only, not during the sleep below, so other threads can take the
            // lock between passes.
            std::lock_guard<std::mutex> lock(m_CallLock);
            for (auto& call : m_PendingCalls)
                if (!call->done) open.insert(call->module);
        }
        // Tested after the look: with nothing open there is no sleep at all, and even an expired
        // deadline still gives a current answer.
        if (open.empty() || std::chrono::steady_clock::now() >= deadline) return open;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Results of LoadModule are ignored, so one library that fails to load doesn't keep the rest from
// loading. The order of the keys becomes the order of the filter list. A proxy host loads filters
// only.
void CHttpIsapi::LoadConfiguredModules() {
    CConfig config;
    for (const auto& [key, value] : SectionEntries(config, forProxy ? "ISAPIFILTERPROXY" : "ISAPIFILTERHTTP"))
        LoadModule(value);
    if (forProxy) return;
    // Here the key is the file extension and the value the program. A library already loaded as a
    // filter isn't opened twice; it only gains the mapping, provided it is an extension too.
    for (const auto& [key, value] : SectionEntries(config, "EXECUTE"))
        if (NamesLibrary(value)) LoadModule(value, key.c_str());
}

// Paths are compared byte for byte, so another spelling of the same file counts as a new module.
// The lock is held while the library's own version functions run; it isn't recursive, so nothing
// called from there may take it again.
bool CHttpIsapi::LoadModule(const std::string& path, const char* extension) {
    try {
        std::lock_guard<std::mutex> lock(m_ModuleLock);
        const auto known = std::find_if(modules.begin(), modules.end(), [&](auto& m) { return m->path == path; });
        if (known == modules.end()) return LoadNewModule(path, extension);
        if (!extension) return true;
        IsapiModule& module = **known;
        if (!module.IsExtension()) return false;
        auto& mapped = module.mappedExtensions;
        if (std::none_of(mapped.begin(), mapped.end(),
                         [&](const std::string& m) { return StrEqualsNoCase(m, extension); })) {
            mapped.emplace_back(extension);
            m_AnyMapped = true;
        }
        return true;
    } catch (...) {
        CServer::LogRepeatedFailure("CHttpIsapi", "Unbekannter Fehler aufgetreten beim laden eines ISAPI-Modules.");
        return false;
    }
}

// Changes the module lists without locking: the caller must hold m_ModuleLock.
bool CHttpIsapi::LoadNewModule(const std::string& path, const char* extension) {
    auto module = std::make_unique<IsapiModule>();
    module->path = path;
    if (!module->library.Open(platform::SettingPath(path))) return false;
    IsapiModule& m = *module;
    m.GetExtensionVersion = Entry<win::PFN_GETEXTENSIONVERSION>(m, "GetExtensionVersion");
    m.GetFilterVersion = Entry<win::PFN_GETFILTERVERSION>(m, "GetFilterVersion");
    m.HttpExtensionProc = Entry<win::PFN_HTTPEXTENSIONPROC>(m, "HttpExtensionProc");
    m.HttpFilterProc = Entry<win::PFN_HTTPFILTERPROC>(m, "HttpFilterProc");
    m.TerminateExtension = Entry<win::PFN_TERMINATEEXTENSION>(m, "TerminateExtension");
    m.TerminateFilter = Entry<win::PFN_TERMINATEFILTER>(m, "TerminateFilter");

    // Starts with both kinds, and each probe below strikes out the one that fails. An extension
    // without filter exports keeps both after the first probe and kExtension after the second; a
    // library with neither ends at 0.
    m.kinds = IsapiModule::kFilter | IsapiModule::kExtension;
    win::HSE_VERSION_INFO extensionVersion{};
    if (!m.GetExtensionVersion || !m.HttpExtensionProc || !m.GetExtensionVersion(&extensionVersion))
        m.kinds = IsapiModule::kFilter;
    win::HTTP_FILTER_VERSION filterVersion{};
    // Filled in before the call, because the filter may read the server's version there; dwFlags
    // is what it hands back.
    filterVersion.dwServerFilterVersion = win::HTTP_FILTER_SERVER_VERSION;
    if (m.GetFilterVersion && m.HttpFilterProc && m.GetFilterVersion(&filterVersion))
        m.filterFlags = IsapiModule::FilterFlagsOf(filterVersion.dwFlags);
    else
        m.kinds &= IsapiModule::kExtension;

    // A version function may have run and then refused, so the library still gets its terminate
    // calls before it is dropped.
    if (m.kinds == 0) {
        if (m.TerminateExtension) m.TerminateExtension(win::HSE_TERM_MUST_UNLOAD);
        if (m.TerminateFilter) m.TerminateFilter(win::HSE_TERM_MUST_UNLOAD);
        return false;
    }
    if (extension) m.mappedExtensions.emplace_back(extension);
    if (m.IsExtension()) {
        extensionModules.push_back(&m);
        if (extension) m_AnyMapped = true;
    }
    if (m.IsFilter()) {
        filterModules.push_back(&m);
        m_FilterFlags |= m.filterFlags;
    }
    // The lists above point to the module object, not to this unique_ptr, so they stay valid after
    // the move.
    modules.push_back(std::move(module));
    return true;
}

// Extensions match without regard to case, as the [EXECUTE] keys are found.
bool CHttpIsapi::MapsExtension(const IsapiModule& module, const std::string& extension) {
    // A mapping may be written with or without its dot: ".php" finds both ".php" and "php". The
    // reverse doesn't hold: "php" doesn't find a mapping written ".php".
    const std::string bare = !extension.empty() && extension[0] == '.' ? extension.substr(1) : extension;
    return std::any_of(module.mappedExtensions.begin(), module.mappedExtensions.end(), [&](const std::string& mapped) {
        return StrEqualsNoCase(mapped, extension) || StrEqualsNoCase(mapped, bare);
    });
}

bool CHttpIsapi::IsMappedExtension(const std::string& extension) {
    // Answers without the lock when nothing is mapped, so such a host doesn't wait here while a
    // library loads.
    if (!m_AnyMapped) return false;
    std::lock_guard<std::mutex> lock(m_ModuleLock);
    return std::any_of(extensionModules.begin(), extensionModules.end(),
                       [&](IsapiModule* module) { return MapsExtension(*module, extension); });
}

// A request for ".dll" itself must name a loaded extension by its exact configured path; other
// extensions go to the first loaded module that maps them. Nothing is loaded here. The pointer
// stays owned by this host and must not be used after UnloadAll.
IsapiModule* CHttpIsapi::ModuleFor(const std::string& extension, const std::string& translatedPath) const {
    const bool library = extension.size() == 4 && StrCompareNoCase(extension, ".dll") == 0;
    std::lock_guard<std::mutex> lock(m_ModuleLock);
    for (IsapiModule* module : extensionModules)
        if (library ? module->path == translatedPath : MapsExtension(*module, extension)) return module;
    return nullptr;
}

// Returns a copy of the list, so the caller can walk it without the lock; the modules it points to
// aren't copied.
CHttpIsapi::ModuleList CHttpIsapi::FilterModules() const {
    std::lock_guard<std::mutex> lock(m_ModuleLock);
    return filterModules;
}

size_t CHttpIsapi::GetFilterCount() const {
    std::lock_guard<std::mutex> lock(m_ModuleLock);
    return filterModules.size();
}

void CHttpIsapi::UnloadAll(const std::set<IsapiModule*>& stillInUse) {
    std::lock_guard<std::mutex> lock(m_ModuleLock);
    for (auto& module : modules) {
        // Caught per module, so an exception from one library's terminate function doesn't keep
        // the others from being unloaded.
        try {
            if (module->TerminateExtension) module->TerminateExtension(win::HSE_TERM_MUST_UNLOAD);
            if (module->TerminateFilter) module->TerminateFilter(win::HSE_TERM_MUST_UNLOAD);
        } catch (...) {
            g_LogFile.AddLine(kServerLog, "Unbekannter Fehler aufgetreten beim entladen eines ISAPI-Modules.");
        }
        if (stillInUse.count(module.get())) {
            // Its code may still run on the extension's own threads: it stays
            // loaded for the rest of the process.
            g_LogFile.AddLine(kServerLog, ("ISAPI-Modul mit offener Sitzung bleibt geladen: " + module->path).c_str());
            // Leaves the slot null, which is why the path is logged first and the Close below is
            // skipped.
            KeepForever(module, &KeptForever::modules);
            continue;
        }
        module->library.Close();
    }
    extensionModules.clear();
    filterModules.clear();
    m_FilterFlags = 0;
    m_AnyMapped = false;
    modules.clear();
}

// On entry length is the number of bytes to send, on success the number Send reports: with 1000
// asked and 400 reported it becomes 400 and the answer is still true, so the caller must compare.
// On failure it is unchanged.
bool CHttpIsapi::IsapiSendToClient(CConnection* connection, const void* data, uint32_t& length) {
    try {
        const int64_t sent = connection->clientSocket.Send(data, length);
        if (sent < 0) return false;
        length = static_cast<uint32_t>(sent);
        return true;
    } catch (const CSocketError& error) {
        CServer::LogRepeatedFailure(
            "CHttpIsapi",
            CLogFile::IntLine(CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten."), error.GetErrorCode()));
        return false;
    } catch (...) {
        return false;
    }
}
