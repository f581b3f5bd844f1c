// The extension side of the host: one thread per call, and the callbacks of
// the extension control block.
#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/CVersion.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpIsapi.h"
#include "http/CHttpServer.h"
#include "http/CgiHead.h"
#include "http/HttpDates.h"
#include "http/HttpRequestState.h"
#include "http/IsapiCall.h"
#include "http/IsapiFilterCall.h"
#include "http/IsapiModule.h"
#include "http/IsapiServerVariables.h"
#include "platform/Clocks.h"
#include "platform/DetachedThread.h"
#include "platform/UniqueFd.h"
#include "platform/WinConstants.h"
#include "platform/WinsockConstants.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "server/CaughtException.h"
#include "server/OwnHostNames.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

namespace {

using State = HttpRequestState;

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kReadRounds = 600;
constexpr size_t kFilePiece = 8192;
constexpr size_t kMaxMappedPath = win::HSE_MAX_PATH - 1;
constexpr size_t kMaxOwnName = 255;
constexpr size_t kMaxClientLogLine = 1024;

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::SteadyNow().time_since_epoch()).count();
}

IsapiCall& CallOf(win::HCONN handle) { return *static_cast<IsapiCall*>(handle); }

win::ISAPI_BOOL Fail(uint32_t error) {
    errno = static_cast<int>(error);
    return win::ISAPI_FALSE;
}

std::string HttpVersionText(int32_t version) {
    char text[32];
    std::snprintf(text, sizeof text, "HTTP/%1.1f", version / 10.0);
    return text;
}

// A callback's hold on its call. Once the call has let go of the connection
// (a pending call that was ended), callbacks touch nothing but the record.
class CallbackScope {
public:
    explicit CallbackScope(IsapiCall& call) : lock_(call.lock), live_(!call.detached) {}
    bool Live() const { return live_; }

private:
    std::lock_guard<std::recursive_mutex> lock_;
    bool live_;
};

// ---- sending ------------------------------------------------------------------------

// One piece through the SEND_RAW_DATA filters to the client, counted.
bool SendPiece(IsapiCall& call, char* bytes, uint32_t& count, uint32_t bufferSize) {
    if (!call.host->CallFilters(call.connection, win::SF_NOTIFY_SEND_RAW_DATA, bytes, &count, bufferSize))
        return false;
    if (!CHttpIsapi::IsapiSendToClient(call.connection, bytes, count)) return false;
    call.request->bytes += count;
    call.lastActivity = NowSeconds();
    return true;
}

// A piece of the head with a bare CR is not sent, nor anything after it:
// passed on, its lines or the head itself would end elsewhere for some
// client. When none of the answer went out yet, the client gets a 500.
win::ISAPI_BOOL RefuseHead(IsapiCall& call) {
    call.sendFailed = true;
    g_LogFile.AddLineText("Http_Error.log", "ISAPI extension sent a CR that ends no line in its header: %.1024s",
                          call.module->path.c_str());
    if (call.request->bytes == 0) {
        std::string answer = HttpVersionText(call.request->header.version) +
                             " 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        uint32_t count = static_cast<uint32_t>(answer.size());
        SendPiece(call, answer.data(), count, count);
        call.request->status = 500;
    }
    return Fail(win::ERROR_INVALID_PARAMETER);
}

// Bytes of the reply as one chunk of a chunked reply: its size line, the
// bytes, CR LF.
bool SendChunk(IsapiCall& call, char* bytes, uint32_t& count) {
    char line[16];
    uint32_t lineLength = static_cast<uint32_t>(std::snprintf(line, sizeof line, "%x\r\n", count));
    char end[] = "\r\n";
    uint32_t two = 2;
    return SendPiece(call, line, lineLength, lineLength) && SendPiece(call, bytes, count, count) &&
           SendPiece(call, end, two, 2);
}

// Writes the bytes. Those of the head go out as they are; on a chunked reply
// every byte behind the head's empty line is framed as a chunk, also when
// the write that ends the head carries body bytes (a header text followed by
// the first of the body, a head and body in one write).
win::ISAPI_BOOL WriteLocked(IsapiCall& call, char* bytes, uint32_t& length) {
    if (length == 0 || call.sendFailed) return win::ISAPI_TRUE;
    uint32_t headBytes = 0;
    if (!call.head.Found()) {
        // The head is looked at before it goes out.
        HttpHeadEnd head = call.head;
        headBytes = static_cast<uint32_t>(head.Feed({bytes, length}));
        if (head.Broken()) return RefuseHead(call);
        call.head = head;
    }
    uint32_t headCount = headBytes;
    if (headCount > 0 && !SendPiece(call, bytes, headCount, headBytes)) {
        call.sendFailed = true;
        return Fail(static_cast<uint32_t>(win::WSAECONNRESET));
    }
    uint32_t bodyCount = length - headBytes;
    if (bodyCount > 0) {
        char* body = bytes + headBytes;
        const uint32_t bodyBytes = bodyCount;
        const bool sent = call.chunked ? SendChunk(call, body, bodyCount) : SendPiece(call, body, bodyCount, bodyBytes);
        if (!sent) {
            call.sendFailed = true;
            return Fail(static_cast<uint32_t>(win::WSAECONNRESET));
        }
    }
    length = headCount + bodyCount;
    return win::ISAPI_TRUE;
}

win::ISAPI_BOOL SendResponseHeader(IsapiCall& call, const std::string& status, const std::string& fields) {
    const int32_t version = call.request->header.version;
    std::string head = HttpVersionText(version) + " " + status + "\r\n";
    head += "Server: Ixta-Server/" + CVersion().GetFileVersion() + "\r\n";
    head += "Date: " + FormatHttpDate(platform::WallSeconds()) + "\r\n";
    // The extension's fields may carry the first body bytes behind their
    // empty line: only the head part says what the head holds.
    const bool sized = OutputHeadHasField(fields, "Content-Length:");
    if (version > 10 && !sized) {
        head += "Transfer-Encoding: chunked\r\n";
        call.chunked = true;
    }
    // An answer whose end the client can find keeps the connection when
    // the client wants it; the extension may say otherwise itself.
    const bool ownField = OutputHeadHasField(fields, "Connection:");
    const bool keep = (sized || call.chunked) && !ownField && CHttpServer::WantsKeepAlive(call.request->header);
    if (!ownField) head += keep ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    call.request->closeAfterAnswer = !keep;
    head += fields;
    uint32_t length = static_cast<uint32_t>(head.size());
    return WriteLocked(call, head.data(), length);
}

win::ISAPI_BOOL WriteBlock(IsapiCall& call, void* bytes, uint32_t length) {
    if (!bytes || length == 0) return win::ISAPI_TRUE;
    return WriteLocked(call, static_cast<char*>(bytes), length);
}

// The extension's descriptor is the host's to close.
win::ISAPI_BOOL TransmitFile(IsapiCall& call, const win::HSE_TF_INFO* info) {
    if (!info) return Fail(win::ERROR_INVALID_PARAMETER);
    platform::UniqueFd file(info->hFile > 0 ? static_cast<int>(info->hFile) : -1);
    if (!WriteBlock(call, info->pHead, info->HeadLength)) return win::ISAPI_FALSE;
    if (file) {
        char piece[kFilePiece];
        off_t offset = info->Offset;
        for (;;) {
            const ssize_t got = pread(file.get(), piece, sizeof piece, offset);
            if (got <= 0) break;
            offset += got;
            uint32_t count = static_cast<uint32_t>(got);
            if (!WriteLocked(call, piece, count)) return win::ISAPI_FALSE;
        }
        file.reset();
    }
    if (!WriteBlock(call, info->pTail, info->TailLength)) return win::ISAPI_FALSE;
    if (info->pfnHseIO) info->pfnHseIO(&call.controlBlock, info->pContext, 0, 0);
    return win::ISAPI_TRUE;
}

void FillMapInfo(win::HSE_URL_MAPEX_INFO& info, const std::string& path, uint32_t flags, uint32_t matchingPath) {
    const size_t count = std::min(path.size(), kMaxMappedPath);
    std::memcpy(info.lpszPath, path.data(), count);
    info.lpszPath[count] = '\0';
    info.dwFlags = flags;
    info.cchMatchingPath = matchingPath;
    info.cchMatchingURL = 0;
}

// The URL asked for is not looked at: every URL maps to the request's own file.
win::ISAPI_BOOL MapUrlToPath(IsapiCall& call, char* buffer, uint32_t* size, win::HSE_URL_MAPEX_INFO* info) {
    const std::string& path = call.pathTranslated;
    if (buffer && size && *size > 0) {
        const size_t count = std::min({path.size(), kMaxMappedPath, static_cast<size_t>(*size - 1)});
        std::memcpy(buffer, path.data(), count);
        buffer[count] = '\0';
    }
    if (size) *size = static_cast<uint32_t>(path.size());
    if (info) FillMapInfo(*info, path, 0x217, static_cast<uint32_t>(path.size()));
    return win::ISAPI_TRUE;
}

win::ISAPI_BOOL MapUrlToPathEx(IsapiCall& call, const char* url, const uint32_t* size,
                               win::HSE_URL_MAPEX_INFO* info) {
    if (!info) return Fail(win::ERROR_INVALID_PARAMETER);
    const size_t compared = size ? *size : 0;
    const bool root = !url || std::strncmp(url, "/", compared) == 0;
    FillMapInfo(*info, root ? call.request->root : call.pathTranslated, 0x207, 0);
    return win::ISAPI_TRUE;
}

win::ISAPI_BOOL SendResponseHeaderEx(IsapiCall& call, const win::HSE_SEND_HEADER_EX_INFO* info) {
    if (!info) return Fail(win::ERROR_INVALID_PARAMETER);
    const std::string status = info->pszStatus ? std::string(info->pszStatus, strnlen(info->pszStatus, info->cchStatus))
                                               : std::string();
    const std::string fields =
        info->pszHeader ? std::string(info->pszHeader, strnlen(info->pszHeader, info->cchHeader)) : std::string();
    return SendResponseHeader(call, status, fields);
}

// The daemon's login guard, asked on the extension's behalf.
win::ISAPI_BOOL LoginGuard(IsapiCall& call, uint32_t request, const char* name) {
    if (!name) return Fail(win::ERROR_INVALID_PARAMETER);
    CServerFunktion* service = call.connection->owner;
    if (!service) return Fail(win::ERROR_INVALID_PARAMETER);
    const std::string pair(name, strnlen(name, 256));
    switch (request) {
    case win::HSE_REQ_IXTA_LOGIN_BLOCKED:
        return service->IsLoginBlocked(call.connection, pair) ? win::ISAPI_TRUE : win::ISAPI_FALSE;
    case win::HSE_REQ_IXTA_LOGIN_FAILED: service->AddLoginFailure(call.connection, pair); break;
    default: service->ClearLoginFailures(call.connection, pair); break;
    }
    return win::ISAPI_TRUE;
}

// The settings the daemon applies, for an extension with a store of its own
// (the administration pages) while the file does not read whole.
win::ISAPI_BOOL AppliedSettings(char* buffer, uint32_t* size) {
    if (!size) return Fail(win::ERROR_INVALID_PARAMETER);
    const std::optional<std::string> text = CConfig().AnsweredText();
    if (!text) {
        *size = 0;
        return Fail(win::ERROR_FILE_NOT_FOUND);
    }
    if (!buffer || *size < text->size()) {
        *size = static_cast<uint32_t>(text->size());
        return Fail(win::ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text->data(), text->size());
    *size = static_cast<uint32_t>(text->size());
    return win::ISAPI_TRUE;
}

// The names of the daemon's own addresses, for the extension's check of
// where a page came from.
win::ISAPI_BOOL OwnNames(uint32_t request, char* buffer, uint32_t* size) {
    if (!buffer) return Fail(win::ERROR_INVALID_PARAMETER);
    CConfig config;
    if (request == win::HSE_REQ_IXTA_OWN_NAME)
        return OwnHostNames::Contains(config, std::string(buffer, strnlen(buffer, kMaxOwnName))) ? win::ISAPI_TRUE
                                                                                                 : win::ISAPI_FALSE;
    if (!size || *size == 0) return Fail(win::ERROR_INVALID_PARAMETER);
    const std::string names = OwnHostNames::ConfiguredList(config);
    const size_t count = std::min<size_t>(names.size(), *size - 1);
    std::memcpy(buffer, names.data(), count);
    buffer[count] = '\0';
    *size = static_cast<uint32_t>(count);
    return win::ISAPI_TRUE;
}

win::ISAPI_BOOL ClientLogLine(const IsapiCall& call, const char* text) {
    if (!text) return Fail(win::ERROR_INVALID_PARAMETER);
    const std::string line = StrPrintable(std::string(text, strnlen(text, kMaxClientLogLine)));
    // The line carries what the client sent (the configuration pages name its
    // Origin and Host): judged as one kind for the client's address, so varied
    // text gets no more lines, and another client's still come.
    CServer::LogClientFailure(call.connection->peerAddress, "ISAPI", "client line", line);
    return win::ISAPI_TRUE;
}

// ---- the call ------------------------------------------------------------------------

void FillControlBlock(IsapiCall& call) {
    State& request = *call.request;
    CHttpHeader& header = request.header;
    request.path.erase(std::remove(request.path.begin(), request.path.end(), '"'), request.path.end());
    call.method = header.GetMethod();
    call.query = header.GetQuery();
    call.pathInfo = header.GetPathInfo();
    call.pathTranslated = request.path;
    call.contentType = header.GetHeader("Content-Type:");
    const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(0, header.GetContentLength()));
    call.data.assign(header.GetBody(), std::min<uint64_t>(header.GetBodyLength(), total));

    win::EXTENSION_CONTROL_BLOCK& block = call.controlBlock;
    block.cbSize = sizeof(win::EXTENSION_CONTROL_BLOCK);
    block.dwVersion = win::HSE_SERVER_VERSION;
    block.ConnID = &call;
    block.lpszMethod = call.method.data();
    block.lpszQueryString = call.query.data();
    block.lpszPathInfo = call.pathInfo.data();
    block.lpszPathTranslated = call.pathTranslated.data();
    block.cbTotalBytes = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    block.cbAvailable = static_cast<uint32_t>(call.data.size());
    block.lpbData = reinterpret_cast<unsigned char*>(call.data.data());
    block.lpszContentType = call.contentType.data();
    block.GetServerVariable = CHttpIsapi::ExtensionGetServerVariable;
    block.WriteClient = CHttpIsapi::ExtensionWriteClient;
    block.ReadClient = CHttpIsapi::ExtensionReadClient;
    block.ServerSupportFunction = CHttpIsapi::ExtensionServerSupportFunction;
}

// A pending call ends with HSE_REQ_DONE_WITH_SESSION; true when it did. A
// call that stays silent for the connection's time-out, or that the host
// asks to end, is given up.
bool WaitForSession(IsapiCall& call) {
    const int64_t timeout = static_cast<int64_t>(call.connection->timer.GetTimeout());
    while (!call.done) {
        if (call.abandon || NowSeconds() - call.lastActivity > timeout) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

void SendLastChunk(IsapiCall& call) {
    if (!call.chunked || !call.head.Found() || call.sendFailed) return;
    char last[] = "0\r\n\r\n";
    uint32_t count = 5;
    if (!call.host->CallFilters(call.connection, win::SF_NOTIFY_SEND_RAW_DATA, last, &count, 5)) {
        call.sendFailed = true;
        return;
    }
    if (CHttpIsapi::IsapiSendToClient(call.connection, last, count)) call.request->bytes += count;
}

} // namespace

bool CHttpIsapi::ExecuteExtension(CConnection* connection) {
    auto* request = dynamic_cast<State*>(connection->state.get());
    if (!request) return false;
    IsapiModule* module = ModuleFor(request->ext, request->path);
    if (!module) return false;
    auto* call = new IsapiCall;
    call->module = module;
    call->connection = connection;
    call->request = request;
    call->host = this;
    {
        std::lock_guard<std::mutex> lock(m_CallLock);
        if (m_Stopping) {
            delete call;
            return false;
        }
        m_RunningCalls.push_back(call);
    }
    // A call whose thread cannot start ends here; the caller closes the connection.
    if (platform::StartDetachedThread([call] { ExtensionThread(call); })) return true;
    CallEnded(call, false);
    return false;
}

// The PHP engine learns the request's login through its own filter entry point.
void CHttpIsapi::RunPhpAuthentication(IsapiCall& call) {
    const IsapiModule& module = *call.module;
    const bool php = module.path.find("php4isapi") != std::string::npos ||
                     module.path.find("php5isapi") != std::string::npos;
    if (!php || !module.HttpFilterProc) return;
    IsapiFilterCall filterCall;
    PrepareFilterCall(filterCall, call.connection, call.request, nullptr);
    char user[258] = {};
    char password[258] = {};
    std::strncpy(user, call.request->user.c_str(), 256);
    std::strncpy(password, call.request->password.c_str(), 256);
    win::HTTP_FILTER_AUTHENT authent{user, 257, password, 257};
    module.HttpFilterProc(&filterCall.context, win::SF_NOTIFY_AUTHENTICATION, &authent);
}

void CHttpIsapi::ExtensionThread(IsapiCall* call) {
    TranslateSeException();
    CHttpIsapi* host = call->host;
    bool givenUp = false;
    try {
        host->RunPhpAuthentication(*call);
        FillControlBlock(*call);
        call->lastActivity = NowSeconds();
        const uint32_t answer = call->module->HttpExtensionProc(&call->controlBlock);
        const int error = errno;
        if (answer == win::HSE_STATUS_PENDING)
            givenUp = !WaitForSession(*call);
        else if (answer == win::HSE_STATUS_ERROR)
            CServer::LogRepeatedFailure("CHttpIsapi", CLogFile::IntLine("ISAPI Erweiterung meldet Fehler %i.", error));
        // A reply cut short must not look complete.
        if (!givenUp) SendLastChunk(*call);
    } catch (...) {
        CServer::LogRepeatedFailure("CHttpIsapi", "Unbekannter Fehler aufgetreten in einer ISAPI Dll.");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(call->lock);
        call->detached = true;
    }
    State& request = *call->request;
    const uint64_t connectionId = call->connection->id;
    if (call->sendFailed || givenUp) {
        try {
            host->CallFilters(call->connection, win::SF_NOTIFY_END_OF_REQUEST, nullptr, nullptr, 0);
        } catch (...) {
        }
        request.state = State::kClose;
    } else {
        request.state = State::kExtensionDone;
    }
    // The worker parked the connection until now.
    CServer::WakeFromAnyThread(connectionId);
    // From here on the request and the connection belong to the worker again.
    host->CallEnded(call, givenUp);
}

void CHttpIsapi::CallEnded(IsapiCall* call, bool leftPending) {
    std::lock_guard<std::mutex> lock(m_CallLock);
    m_RunningCalls.erase(std::remove(m_RunningCalls.begin(), m_RunningCalls.end(), call), m_RunningCalls.end());
    // The extension may still hold the call's handle: the record stays until
    // the library is terminated.
    if (leftPending) {
        m_PendingCalls.emplace_back(call);
    } else {
        WaitForCallbacksToLeave(*call);
        delete call;
    }
    m_CallChanged.notify_all();
}

void CHttpIsapi::EndCall(CConnection* connection) {
    std::unique_lock<std::mutex> lock(m_CallLock);
    auto runsFor = [&] {
        return std::any_of(m_RunningCalls.begin(), m_RunningCalls.end(),
                           [&](IsapiCall* call) { return call->connection == connection; });
    };
    for (IsapiCall* call : m_RunningCalls)
        if (call->connection == connection) call->abandon = true;
    m_CallChanged.wait(lock, [&] { return !runsFor(); });
}

void CHttpIsapi::WaitForCalls() {
    std::unique_lock<std::mutex> lock(m_CallLock);
    m_Stopping = true;
    for (IsapiCall* call : m_RunningCalls) call->abandon = true;
    m_CallChanged.wait(lock, [&] { return m_RunningCalls.empty(); });
}

// ---- callbacks ---------------------------------------------------------------------

win::ISAPI_BOOL CHttpIsapi::ExtensionGetServerVariable(win::HCONN handle, char* name, void* buffer, uint32_t* size) {
    IsapiCall& call = CallOf(handle);
    CallbackScope scope(call);
    if (!scope.Live()) return Fail(win::ERROR_NO_DATA);
    try {
        State& request = *call.request;
        const ServerVariableSource source{*call.connection, request.header, call.pathTranslated,
                                          request.root,     call.module->path, request.user};
        return CopyServerVariable(ServerVariableValue(source, name ? name : "", ServerVariableCaller::Extension),
                                  buffer, size);
    } catch (...) {
        return Fail(win::ERROR_NO_DATA);
    }
}

// Every write is synchronous, whatever the flags ask.
win::ISAPI_BOOL CHttpIsapi::ExtensionWriteClient(win::HCONN handle, void* buffer, uint32_t* length, uint32_t) {
    IsapiCall& call = CallOf(handle);
    CallbackScope scope(call);
    if (!scope.Live()) return Fail(static_cast<uint32_t>(win::WSAECONNRESET));
    if (!length) return Fail(win::ERROR_INVALID_PARAMETER);
    if (*length > 0 && !buffer) return Fail(win::ERROR_INVALID_PARAMETER);
    return WriteLocked(call, static_cast<char*>(buffer), *length);
}

win::ISAPI_BOOL CHttpIsapi::ExtensionReadClient(win::HCONN handle, void* buffer, uint32_t* size) {
    IsapiCall& call = CallOf(handle);
    CallbackScope scope(call);
    if (!scope.Live()) return Fail(static_cast<uint32_t>(win::WSAECONNRESET));
    if (!size || (*size > 0 && !buffer)) return Fail(win::ERROR_INVALID_PARAMETER);
    if (*size == 0) return win::ISAPI_TRUE;
    try {
        for (int round = 0; round < kReadRounds && !call.abandon; ++round) {
            const int32_t got = call.connection->clientSocket.Read(buffer, *size);
            if (got >= 0) {
                uint32_t count = static_cast<uint32_t>(got);
                if (!call.host->CallFilters(call.connection, win::SF_NOTIFY_READ_RAW_DATA, buffer, &count, *size)) {
                    call.sendFailed = true;
                    return Fail(static_cast<uint32_t>(win::WSAECONNRESET));
                }
                *size = count;
                call.lastActivity = NowSeconds();
                return win::ISAPI_TRUE;
            }
            std::this_thread::sleep_for(kPoll);
        }
        return Fail(static_cast<uint32_t>(win::WSAECONNRESET));
    } catch (const CSocketError& error) {
        CServer::LogRepeatedFailure(
            "CHttpIsapi",
            CLogFile::IntLine(CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten."), error.GetErrorCode()));
        return win::ISAPI_FALSE;
    } catch (...) {
        *size = 0;
        return win::ISAPI_TRUE;
    }
}

win::ISAPI_BOOL CHttpIsapi::ExtensionServerSupportFunction(win::HCONN handle, uint32_t request, void* buffer,
                                                           uint32_t* size, uint32_t* dataType) {
    IsapiCall& call = CallOf(handle);
    CallbackScope scope(call);
    if (request == win::HSE_REQ_DONE_WITH_SESSION) {
        call.done = true;
        return win::ISAPI_TRUE;
    }
    if (!scope.Live()) return Fail(static_cast<uint32_t>(win::WSAECONNRESET));
    switch (request) {
    case win::HSE_REQ_SEND_RESPONSE_HEADER: {
        const char* status = buffer ? static_cast<const char*>(buffer) : "200 OK";
        const char* fields = dataType ? reinterpret_cast<const char*>(dataType) : "";
        return SendResponseHeader(call, status, fields);
    }
    case win::HSE_REQ_MAP_URL_TO_PATH:
        return MapUrlToPath(call, static_cast<char*>(buffer), size,
                            reinterpret_cast<win::HSE_URL_MAPEX_INFO*>(dataType));
    case win::HSE_REQ_TRANSMIT_FILE: return TransmitFile(call, static_cast<const win::HSE_TF_INFO*>(buffer));
    case win::HSE_REQ_MAP_URL_TO_PATH_EX:
        return MapUrlToPathEx(call, static_cast<const char*>(buffer), size,
                              reinterpret_cast<win::HSE_URL_MAPEX_INFO*>(dataType));
    case win::HSE_REQ_SEND_RESPONSE_HEADER_EX:
        return SendResponseHeaderEx(call, static_cast<const win::HSE_SEND_HEADER_EX_INFO*>(buffer));
    case win::HSE_REQ_IXTA_LOGIN_BLOCKED:
    case win::HSE_REQ_IXTA_LOGIN_FAILED:
    case win::HSE_REQ_IXTA_LOGIN_PASSED: return LoginGuard(call, request, static_cast<const char*>(buffer));
    case win::HSE_REQ_IXTA_OWN_NAME:
    case win::HSE_REQ_IXTA_OWN_NAMES: return OwnNames(request, static_cast<char*>(buffer), size);
    case win::HSE_REQ_IXTA_CLIENT_LOG_LINE: return ClientLogLine(call, static_cast<const char*>(buffer));
    case win::HSE_REQ_IXTA_APPLIED_SETTINGS: return AppliedSettings(static_cast<char*>(buffer), size);
    default: return win::ISAPI_TRUE;
    }
}
