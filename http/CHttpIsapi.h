#pragma once
// The host of extension and filter libraries. It loads every library named
// in the configuration (and, for the web servers, every ".dll" a request
// names), runs each extension call on a thread of its own through the control
// block and its callbacks, and runs the filters at each notification point of
// a request. The web servers share one host; the HTTP proxy owns another,
// made with forProxy, which holds the proxy's filters and no extensions.
//
// Libraries stay loaded until the host is destroyed, which first waits for
// every running call to end.
#include "http/IsapiTypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CConnection;
struct IsapiCall;
struct IsapiFilterCall;
class IsapiFilterRequest;
struct IsapiModule;

class CHttpIsapi {
public:
    // How long unloading waits for extensions to end the sessions they left pending.
    static constexpr std::chrono::seconds kSessionEndBound{5};

    explicit CHttpIsapi(bool forProxy);
    virtual ~CHttpIsapi();
    CHttpIsapi(const CHttpIsapi&) = delete;
    CHttpIsapi& operator=(const CHttpIsapi&) = delete;

    // True when the library is loaded (now or before) and, when an extension
    // text is given, mapped to it.
    bool LoadModule(const std::string& path, const char* extension = nullptr);
    // The request's file extension with its dot: true when an extension module maps it.
    bool IsMappedExtension(const std::string& extension);
    // Starts the call for the connection's request on a thread of its own;
    // false when no module fits. The caller has put the request in state 97.
    bool ExecuteExtension(CConnection* connection);
    // Asks the connection's running call to end and waits until it has let go
    // of the connection. Nothing when the connection has none.
    void EndCall(CConnection* connection);

    // Runs one notification through the filters. False: a filter finished the
    // request and its state has been set.
    bool CallFilters(CConnection* connection, uint32_t notification, void* data, void* lengthOrPassword,
                     uint32_t bufferSize);

    bool IsForProxy() const { return forProxy; }
    // Some loaded filter registered for the notification.
    bool AnyFilterFor(uint32_t notification);
    size_t GetFilterCount() const;
    // True once any filter is loaded.
    bool AnyFilter() const { return m_FilterFlags != 0; }
    // Some loaded filter may have registered for the notification: told by
    // the loaded filters' notifications together, without the lock.
    bool MayFilter(uint32_t notification) const { return (m_FilterFlags & notification) != 0; }

    // Sends on the connection's client socket: false when the peer has closed
    // or the send failed; the length becomes the count sent.
    static bool IsapiSendToClient(CConnection* connection, const void* data, uint32_t& length);

    // Callbacks of the extension control block.
    static win::ISAPI_BOOL ExtensionGetServerVariable(win::HCONN connection, char* name, void* buffer,
                                                      uint32_t* size);
    static win::ISAPI_BOOL ExtensionWriteClient(win::HCONN connection, void* buffer, uint32_t* length,
                                                uint32_t flags);
    static win::ISAPI_BOOL ExtensionReadClient(win::HCONN connection, void* buffer, uint32_t* size);
    static win::ISAPI_BOOL ExtensionServerSupportFunction(win::HCONN connection, uint32_t request, void* buffer,
                                                          uint32_t* size, uint32_t* dataType);

    // Callbacks of the filter context and the header records.
    static win::ISAPI_BOOL FilterGetServerVariable(win::HTTP_FILTER_CONTEXT* context, char* name, void* buffer,
                                                   uint32_t* size);
    static win::ISAPI_BOOL FilterAddResponseHeaders(win::HTTP_FILTER_CONTEXT* context, char* headers,
                                                    uint32_t reserved);
    static win::ISAPI_BOOL FilterWriteClient(win::HTTP_FILTER_CONTEXT* context, void* buffer, uint32_t* length,
                                             uint32_t reserved);
    static void* FilterAllocMem(win::HTTP_FILTER_CONTEXT* context, uint32_t size, uint32_t reserved);
    static win::ISAPI_BOOL FilterServerSupportFunction(win::HTTP_FILTER_CONTEXT* context, uint32_t request,
                                                       void* data, uintptr_t value1, uintptr_t value2);
    static win::ISAPI_BOOL FilterGetHeader(win::HTTP_FILTER_CONTEXT* context, char* name, void* buffer,
                                           uint32_t* size);
    static win::ISAPI_BOOL FilterSetHeader(win::HTTP_FILTER_CONTEXT* context, char* name, char* value);
    static win::ISAPI_BOOL FilterAddHeader(win::HTTP_FILTER_CONTEXT* context, char* name, char* value);

private:
    using ModuleList = std::vector<IsapiModule*>;

    void LoadConfiguredModules();
    bool LoadNewModule(const std::string& path, const char* extension);
    static bool MapsExtension(const IsapiModule& module, const std::string& extension);
    ModuleList FilterModules() const;
    IsapiModule* ModuleFor(const std::string& extension, const std::string& translatedPath) const;
    // Terminates every module; those still in use stay loaded.
    void UnloadAll(const std::set<IsapiModule*>& stillInUse);
    std::set<IsapiModule*> WaitForOpenSessions();
    static void WaitForCallbacksToLeave(IsapiCall& call);

    // Extension calls.
    static void ExtensionThread(IsapiCall* call);
    void RunPhpAuthentication(IsapiCall& call);
    void CallEnded(IsapiCall* call, bool leftPending);
    void WaitForCalls();

    // One filter's turn at a notification; the filter's answer.
    uint32_t RunFilter(CConnection* connection, IsapiFilterRequest& request, size_t index, IsapiModule& filter,
                       uint32_t notification, void* data, void* lengthOrPassword, uint32_t bufferSize);
    // A filter context for one call, with the filter's context pointer.
    void PrepareFilterCall(IsapiFilterCall& call, CConnection* connection, IsapiFilterRequest* request,
                           void* filterContext);

    const bool forProxy;
    std::vector<std::unique_ptr<IsapiModule>> modules;
    ModuleList extensionModules;
    ModuleList filterModules;
    // The notifications any loaded filter asked for, read without the lock:
    // a request that no filter wants to see costs no look at the list.
    std::atomic<uint32_t> m_FilterFlags{0};
    // Some extension module has an extension mapped to it, read without the
    // lock: where none has, a request's extension costs no look at the list.
    // Mappings are only ever added while the host serves.
    std::atomic<bool> m_AnyMapped{false};
    uint16_t ConfigPort = 0;
    uint16_t HttpPort = 0;
    uint16_t HttpsPort = 0;
    uint16_t ProxyServerPort = 0;

    // Guards the module lists and the modules' mapped extensions, which grow
    // while workers read them.
    mutable std::mutex m_ModuleLock;
    // Guards the calls: those running, and those left pending by a time-out
    // or a stop, kept until their libraries are terminated.
    std::mutex m_CallLock;
    std::condition_variable m_CallChanged;
    std::vector<IsapiCall*> m_RunningCalls;
    std::vector<std::unique_ptr<IsapiCall>> m_PendingCalls;
    bool m_Stopping = false;
};
