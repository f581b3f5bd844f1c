// The filter side of the host: running one notification through the filters,
// the record each notification passes, and the callbacks filters may call.
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpIsapi.h"
#include "http/IsapiFilterCall.h"
#include "http/IsapiFilterRequest.h"
#include "http/IsapiModule.h"
#include "http/IsapiServerVariables.h"
#include "platform/WinConstants.h"
#include "server/CConnection.h"
#include "server/CServerFunktion.h"
#include "server/CServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kPathBuffer = 1024;
constexpr uint32_t kCredentialBuffer = 257;
constexpr uint32_t kTimeForProcessing = 10;

constexpr uint32_t kNotifications[] = {
    win::SF_NOTIFY_READ_RAW_DATA, win::SF_NOTIFY_PREPROC_HEADERS, win::SF_NOTIFY_URL_MAP,
    win::SF_NOTIFY_AUTHENTICATION, win::SF_NOTIFY_ACCESS_DENIED, win::SF_NOTIFY_SEND_RESPONSE,
    win::SF_NOTIFY_SEND_RAW_DATA, win::SF_NOTIFY_END_OF_REQUEST, win::SF_NOTIFY_LOG,
    win::SF_NOTIFY_END_OF_NET_SESSION, win::SF_NOTIFY_AUTH_COMPLETE,
};

// A value that combines several notification bits matches no entry and is refused. Past this
// check, the switches in NotificationRecord can count on exactly one known notification.
bool IsNotification(uint32_t value) {
    return std::find(std::begin(kNotifications), std::end(kNotifications), value) != std::end(kNotifications);
}

// The name must not be null, since strlen reads it at once; the header callbacks check that first.
bool IsUrlName(const char* name) { return std::strlen(name) == 3 && StrCompareNoCase(name, "URL") == 0; }

// Copies text into a buffer of the given size, cut to fit, always with its NUL.
void CopyCut(char* buffer, size_t size, const std::string& text) {
    // With no room for even the NUL, nothing is written. Otherwise one byte is kept back for it:
    // "hello" into a buffer of 4 copies 3 bytes and leaves "hel".
    if (!buffer || size == 0) return;
    const size_t count = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
}

// The record one notification passes to the filters, and what the host takes
// back from it afterwards.
class NotificationRecord {
public:
    // What data and lengthOrPassword point at depends on the notification, and the casts are
    // unchecked. Raw data passes a byte buffer and its uint32_t length, authentication passes two
    // std::string for user and password, URL mapping passes the std::string path, and access
    // denied passes a uint32_t reason. A caller that passes another type corrupts memory here or
    // in WriteBack.
    NotificationRecord(uint32_t notification, CConnection& connection, IsapiFilterRequest& request, void* data,
                       void* lengthOrPassword, uint32_t bufferSize)
        : notification_(notification), request_(request), data_(data), extra_(lengthOrPassword),
          bufferSize_(bufferSize) {
        switch (notification) {
        case win::SF_NOTIFY_READ_RAW_DATA:
        case win::SF_NOTIFY_SEND_RAW_DATA:
            raw_.pvInData = data;
            // cbInData is how much is filled and cbInBuffer how much fits; a missing length counts
            // as zero bytes.
            raw_.cbInData = extra_ ? *static_cast<uint32_t*>(extra_) : 0;
            raw_.cbInBuffer = bufferSize;
            record_ = &raw_;
            break;
        case win::SF_NOTIFY_PREPROC_HEADERS:
        case win::SF_NOTIFY_SEND_RESPONSE:
            // Header preprocessing starts from 200, while a response shows the filter the status
            // the request already has.
            headers_ = {CHttpIsapi::FilterGetHeader, CHttpIsapi::FilterSetHeader, CHttpIsapi::FilterAddHeader,
                        notification == win::SF_NOTIFY_PREPROC_HEADERS ? 200u : Status(), 0};
            record_ = &headers_;
            break;
        case win::SF_NOTIFY_URL_MAP:
            url_ = request.FilterHeader().GetPath();
            // The filter edits this copy in place; WriteBack carries the result to the string it
            // came from.
            CopyCut(path_, kPathBuffer, MappedPath() ? *MappedPath() : std::string());
            urlMap_ = {url_.c_str(), path_, kPathBuffer};
            record_ = &urlMap_;
            break;
        case win::SF_NOTIFY_AUTHENTICATION:
            CopyCut(user_, kCredentialBuffer, data ? *static_cast<std::string*>(data) : std::string());
            CopyCut(password_, kCredentialBuffer, extra_ ? *static_cast<std::string*>(extra_) : std::string());
            authent_ = {user_, kCredentialBuffer, password_, kCredentialBuffer};
            record_ = &authent_;
            break;
        case win::SF_NOTIFY_ACCESS_DENIED:
            url_ = request.FilterHeader().GetPath();
            // Without a mapped path, path2_ stays empty, so the filter gets a pointer to an empty
            // string and not null.
            if (request.FilterPath()) path2_ = *request.FilterPath();
            denied_ = {url_.c_str(), path2_.c_str(),
                       data ? *static_cast<uint32_t*>(data) : win::SF_DENIED_BY_CONFIG};
            record_ = &denied_;
            break;
        case win::SF_NOTIFY_LOG: FillLog(connection); break;
        case win::SF_NOTIFY_AUTH_COMPLETE:
            authComplete_ = {CHttpIsapi::FilterGetHeader, CHttpIsapi::FilterSetHeader, CHttpIsapi::FilterAddHeader,
                             nullptr, Status(), 0, 0};
            record_ = &authComplete_;
            break;
        default: break; // END_OF_REQUEST, END_OF_NET_SESSION: no record
        }
    }

    // Null for the notifications without a record; the filter is still called for them.
    void* Get() const { return record_; }

    // After the filter's call; a filter that answered with an error changes nothing.
    void WriteBack(uint32_t answer, bool forProxy) {
        // Comes before the error check, so for the proxy the status left in the record is taken
        // whatever the filter answered.
        if (forProxy && notification_ == win::SF_NOTIFY_PREPROC_HEADERS) {
            request_.SetFilterStatus(static_cast<int32_t>(headers_.HttpStatus));
            return;
        }
        if (answer == win::SF_STATUS_REQ_ERROR) return;
        switch (notification_) {
        case win::SF_NOTIFY_READ_RAW_DATA:
        case win::SF_NOTIFY_SEND_RAW_DATA:
            // More than the buffer holds would send or parse bytes beyond it.
            if (extra_) *static_cast<uint32_t*>(extra_) = std::min(raw_.cbInData, bufferSize_);
            break;
        case win::SF_NOTIFY_URL_MAP:
            // The search for the NUL ends at 1023 bytes, so a filter that filled the whole buffer
            // without one cannot make the read run past path_.
            if (std::string* path = MappedPath()) path->assign(path_, strnlen(path_, kPathBuffer - 1));
            break;
        case win::SF_NOTIFY_AUTHENTICATION:
            // Up to 257 characters come back, the full size the filter was told. The next filter's
            // record is built from these strings, so it sees the changed credentials.
            if (data_) static_cast<std::string*>(data_)->assign(user_, strnlen(user_, kCredentialBuffer));
            if (extra_) static_cast<std::string*>(extra_)->assign(password_, strnlen(password_, kCredentialBuffer));
            break;
        case win::SF_NOTIFY_SEND_RESPONSE:
            if (forProxy) request_.SetFilterStatus(static_cast<int32_t>(headers_.HttpStatus));
            break;
        case win::SF_NOTIFY_AUTH_COMPLETE:
            if (forProxy) request_.SetFilterStatus(static_cast<int32_t>(authComplete_.HttpStatus));
            break;
        default: break;
        }
    }

private:
    uint32_t Status() const { return static_cast<uint32_t>(request_.FilterStatus()); }
    // URL mapping passes the path it is building; elsewhere the request's own.
    std::string* MappedPath() const { return data_ ? static_cast<std::string*>(data_) : request_.FilterPath(); }

    void FillLog(CConnection& connection) {
        CHttpHeader& header = request_.FilterHeader();
        // log_ holds bare pointers, so these texts are copied into members first and stay valid
        // while the filter reads them.
        method_ = header.GetMethod();
        url_ = header.GetPath();
        path2_ = header.GetQuery();
        log_ = {CServerFunktion::HostNameOf(&connection).c_str(), "", connection.localAddress.c_str(), method_.c_str(), url_.c_str(),
                path2_.c_str(), Status(), static_cast<uint32_t>(errno),
                static_cast<uint32_t>(request_.BytesSent() & 0xFFFFFFFF), 0, kTimeForProcessing};
        record_ = &log_;
    }

    uint32_t notification_;
    IsapiFilterRequest& request_;
    // Both pointers belong to the caller of CallFilters and must stay valid until WriteBack, which
    // stores the filter's changes through them.
    void* data_;
    void* extra_;
    uint32_t bufferSize_;
    void* record_ = nullptr;

    win::HTTP_FILTER_RAW_DATA raw_{};
    win::HTTP_FILTER_PREPROC_HEADERS headers_{};
    win::HTTP_FILTER_URL_MAP urlMap_{};
    win::HTTP_FILTER_AUTHENT authent_{};
    win::HTTP_FILTER_ACCESS_DENIED denied_{};
    win::HTTP_FILTER_LOG log_{};
    win::HTTP_FILTER_AUTH_COMPLETE_INFO authComplete_{};
    std::string url_;
    // Holds the mapped path for access denied and the query for the log; one record serves one
    // notification, so the two uses never meet.
    std::string path2_;
    std::string method_;
    char path_[kPathBuffer] = {};
    // One byte more than the filter is told, so a NUL always ends the text.
    char user_[kCredentialBuffer + 1] = {};
    char password_[kCredentialBuffer + 1] = {};
};

} // namespace

// The connection must not be null. The context handed to the filter is a member of call, which is
// how the static callbacks get from the context pointer back to the host, connection and request.
void CHttpIsapi::PrepareFilterCall(IsapiFilterCall& call, CConnection* connection, IsapiFilterRequest* request,
                                   void* filterContext) {
    call = {};
    win::HTTP_FILTER_CONTEXT& context = call.context;
    context.cbSize = sizeof(win::HTTP_FILTER_CONTEXT);
    context.Revision = win::HTTP_FILTER_SERVER_VERSION;
    context.ServerContext = connection;
    // FilterGetServerVariable has no host object at hand and reads this mark to tell a proxy
    // filter from a web server filter.
    context.ulReserved = forProxy ? 1 : 0;
    context.fIsSecurePort = connection->localPort == HttpsPort;
    context.pFilterContext = filterContext;
    context.GetServerVariable = FilterGetServerVariable;
    context.AddResponseHeaders = FilterAddResponseHeaders;
    context.WriteClient = FilterWriteClient;
    context.AllocMem = FilterAllocMem;
    context.ServerSupportFunction = FilterServerSupportFunction;
    call.host = this;
    call.connection = connection;
    call.request = request;
}

// Looks only at what the filters registered for. Port, order and notifications switched off for a
// request are left to CallFilters, so true does not promise that a filter will run.
bool CHttpIsapi::AnyFilterFor(uint32_t notification) {
    if (!MayFilter(notification)) return false;
    const ModuleList filters = FilterModules();
    return std::any_of(filters.begin(), filters.end(),
                       [notification](const auto& filter) { return (filter->filterFlags & notification) != 0; });
}

// False means a filter finished the request and FinishByFilter has been called. True means
// processing goes on, also when no filter was there to ask.
bool CHttpIsapi::CallFilters(CConnection* connection, uint32_t notification, void* data, void* lengthOrPassword,
                             uint32_t bufferSize) {
    // The administration pages are never filtered.
    if (!connection || connection->localPort == ConfigPort) return true;
    if (!MayFilter(notification)) return true;
    if (!IsNotification(notification) || (forProxy && notification == win::SF_NOTIFY_URL_MAP)) return true;
    // A connection with no state, or with a state that is not a filter request, has nowhere to
    // keep filter contexts and masks, so no filter is called.
    auto* request = dynamic_cast<IsapiFilterRequest*>(connection->state.get());
    if (!request) return true;
    // The same list sizes the tables and drives the loops: filter i owns filterContexts[i] and
    // filterMasks[i + 1]. The tables must be sized before the first index into them.
    const ModuleList filters = FilterModules();
    request->SizeFilterTables(filters.size());

    const uint16_t port = connection->localPort;
    const bool nonSecure = port == HttpPort || port == ProxyServerPort;
    const bool secure = port == HttpsPort;
    // Priority is the outer loop, so order flags come before list position: with a low filter at 0
    // and a high one at 1, filter 1 runs first.
    for (uint32_t order : {win::SF_NOTIFY_ORDER_HIGH, win::SF_NOTIFY_ORDER_MEDIUM, win::SF_NOTIFY_ORDER_LOW}) {
        for (size_t i = 0; i < filters.size(); ++i) {
            const uint32_t flags = filters[i]->filterFlags;
            if ((flags & win::SF_NOTIFY_NONSECURE_PORT) && !nonSecure && (flags & win::SF_NOTIFY_SECURE_PORT) &&
                !secure)
                continue;
            // Bits set in the filter's mask are notifications it has switched off for this
            // request; if this one is among them, the filter is passed over.
            if ((notification & ~request->filterMasks[i + 1]) == 0) continue;
            // Entry 0 names the filter about to run. FilterServerSupportFunction reads it to find
            // whose mask to change, so it must be set before RunFilter.
            request->filterMasks[0] = static_cast<uint32_t>(i);
            if (!(flags & order)) continue;
            const uint32_t answer =
                (flags & notification)
                    ? RunFilter(connection, *request, i, *filters[i], notification, data, lengthOrPassword, bufferSize)
                    : 0;
            // Handled stops the remaining filters but lets the request go on, whereas both
            // finished answers end it and differ in whether the connection is kept. Other answers,
            // an error or 0 included, move on to the next filter.
            switch (answer) {
            case win::SF_STATUS_REQ_FINISHED: request->FinishByFilter(false); return false;
            case win::SF_STATUS_REQ_FINISHED_KEEP_CONN: request->FinishByFilter(true); return false;
            case win::SF_STATUS_REQ_HANDLED_NOTIFICATION: return true;
            default: break;
            }
        }
    }
    return true;
}

// Context and record are built anew for each filter, from data the previous filter's WriteBack may
// have changed. If the filter throws, its context and record changes are dropped, and the 0
// returned lets the next filter run.
uint32_t CHttpIsapi::RunFilter(CConnection* connection, IsapiFilterRequest& request, size_t index,
                               IsapiModule& filter, uint32_t notification, void* data, void* lengthOrPassword,
                               uint32_t bufferSize) {
    IsapiFilterCall call;
    PrepareFilterCall(call, connection, &request, request.filterContexts[index]);
    NotificationRecord record(notification, *connection, request, data, lengthOrPassword, bufferSize);
    uint32_t answer = 0;
    try {
        answer = filter.HttpFilterProc(&call.context, notification, record.Get());
    } catch (...) {
        CServer::LogRepeatedFailure("CHttpIsapi", "Unbekannter Fehler aufgetreten in einer ISAPI Dll.");
        return 0;
    }
    // The filter may have put its own pointer here during the call; kept per request and filter,
    // it is handed back at the next notification.
    request.filterContexts[index] = call.context.pFilterContext;
    record.WriteBack(answer, forProxy);
    return answer;
}

// ---- callbacks ------------------------------------------------------------------

win::ISAPI_BOOL CHttpIsapi::FilterGetServerVariable(win::HTTP_FILTER_CONTEXT* context, char* name, void* buffer,
                                                    uint32_t* size) {
    // Exceptions end here because the caller is the filter module's code; it gets false, with the
    // reason in errno.
    try {
        IsapiFilterCall& call = *IsapiFilterCall::Of(context);
        IsapiFilterRequest& request = *call.request;
        const std::string* path = request.FilterPath();
        const ServerVariableSource source{*call.connection, request.FilterHeader(), path ? *path : std::string(),
                                          std::string(), std::string(), request.FilterUser()};
        const auto caller = context->ulReserved == 1 ? ServerVariableCaller::ProxyFilter : ServerVariableCaller::Filter;
        return CopyServerVariable(ServerVariableValue(source, name ? name : "", caller), buffer, size);
    } catch (...) {
        CServer::LogRepeatedFailure("CHttpIsapi", "Unbekannter Fehler aufgetreten in GetFilterServerVariable.");
        errno = static_cast<int>(win::ERROR_NO_DATA);
        return win::ISAPI_FALSE;
    }
}

win::ISAPI_BOOL CHttpIsapi::FilterAddResponseHeaders(win::HTTP_FILTER_CONTEXT*, char*, uint32_t) {
    return win::ISAPI_TRUE;
}

win::ISAPI_BOOL CHttpIsapi::FilterWriteClient(win::HTTP_FILTER_CONTEXT* context, void* buffer, uint32_t* length,
                                              uint32_t) {
    if (!buffer || !length) return win::ISAPI_FALSE;
    IsapiFilterCall& call = *IsapiFilterCall::Of(context);
    // Works on a copy, so the filter's length changes and the request's byte count grows only
    // after a successful send.
    uint32_t count = *length;
    if (!IsapiSendToClient(call.connection, buffer, count)) return win::ISAPI_FALSE;
    *length = count;
    call.request->AddBytesSent(count);
    return win::ISAPI_TRUE;
}

// The request owns the block, so the filter must not free it. Size 0 still gets one byte, which
// leaves null to mean that memory ran out.
void* CHttpIsapi::FilterAllocMem(win::HTTP_FILTER_CONTEXT* context, uint32_t size, uint32_t) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[size ? size : 1]);
    if (!block) return nullptr;
    auto& allocations = IsapiFilterCall::Of(context)->request->filterAllocations;
    // Only the owning pointer moves when the list grows, not the block, so addresses given out
    // earlier stay valid.
    allocations.push_back(std::move(block));
    return allocations.back().get();
}

win::ISAPI_BOOL CHttpIsapi::FilterServerSupportFunction(win::HTTP_FILTER_CONTEXT* context, uint32_t request,
                                                        void*, uintptr_t value1, uintptr_t) {
    if (request == win::SF_REQ_DISABLE_NOTIFICATIONS) {
        auto& masks = IsapiFilterCall::Of(context)->request->filterMasks;
        // Entry 0 holds the running filter's index and the masks start one later, so filter 2
        // changes entry 3. Empty tables give entry 0, which fails the bounds check, and nothing is
        // written.
        const size_t entry = masks.empty() ? 0 : masks[0] + 1;
        // Bits are only added, so repeated calls add up and this callback cannot switch a
        // notification on again.
        if (entry < masks.size()) masks[entry] |= static_cast<uint32_t>(value1);
        return win::ISAPI_TRUE;
    }
    if (request == win::SF_REQ_SET_CERTIFICATE_INFO || request > win::SF_REQ_DISABLE_NOTIFICATIONS)
        return win::ISAPI_FALSE;
    return win::ISAPI_TRUE;
}

win::ISAPI_BOOL CHttpIsapi::FilterGetHeader(win::HTTP_FILTER_CONTEXT* context, char* name, void* buffer,
                                            uint32_t* size) {
    if (!name || !size) return win::ISAPI_FALSE;
    CHttpHeader& header = IsapiFilterCall::Of(context)->request->FilterHeader();
    const std::string value = IsUrlName(name) ? header.GetPath() + header.GetPathInfo() : header.GetHeader(name);
    char* out = static_cast<char*>(buffer);
    // A value that does not fit is cut and the call still succeeds; the size reported back
    // includes the NUL. "text/html" into 5 bytes gives "text" and size 5.
    CopyCut(out, *size, value);
    *size = (out && *size) ? static_cast<uint32_t>(std::strlen(out) + 1) : 1;
    return win::ISAPI_TRUE;
}

win::ISAPI_BOOL CHttpIsapi::FilterSetHeader(win::HTTP_FILTER_CONTEXT* context, char* name, char* value) {
    if (!name) return win::ISAPI_FALSE;
    CHttpHeader& header = IsapiFilterCall::Of(context)->request->FilterHeader();
    if (IsUrlName(name)) {
        header.SetPath(value ? value : "");
        return win::ISAPI_TRUE;
    }
    // An empty value is passed on as null, so both forms mean the same to the header.
    return header.SetHeader(name, value && *value ? value : nullptr);
}

// Unlike in FilterSetHeader, the name URL has no special meaning here and goes to the header like
// other names.
win::ISAPI_BOOL CHttpIsapi::FilterAddHeader(win::HTTP_FILTER_CONTEXT* context, char* name, char* value) {
    if (!name) return win::ISAPI_FALSE;
    return IsapiFilterCall::Of(context)->request->FilterHeader().SetHeader(name, value && *value ? value : nullptr);
}
