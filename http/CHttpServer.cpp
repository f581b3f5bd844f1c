#include "http/CHttpServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "http/CHttpIsapi.h"
#include "foundation/FileLines.h"
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "foundation/ThreadSpare.h"
#include "http/HttpDates.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "platform/IsapiConstants.h"
#include "platform/PathLookup.h"
#include "server/CConnection.h"
#include "server/ServiceTable.h"
#include "server/CServer.h"
#include "server/SessionClient.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>

CHttpServer* g_HttpServer = nullptr;
CHttpServer* g_ConfigServer = nullptr;
uint16_t g_HttpPort = 0;
uint16_t g_ConfigPort = 0;
uint16_t g_HttpsPort = 0;
CHttpIsapi* g_HttpIsapi = nullptr;

int CHttpServer::s_Instances = 0;

namespace {

constexpr uint32_t kMaxAccessLine = 1023;

// The most bytes each part of an access line takes; the line is put
// together on the stack and becomes a string once.
constexpr size_t kLogClient = 50, kLogUser = 30, kLogTime = 128, kLogMethod = 20, kLogPath = 1400,
                 kLogVersion = 8, kLogDecimal = 20, kLogReferer = 255, kLogAgent = 255, kLogSeparators = 32;
constexpr size_t kMaxAccessLogLine = kLogClient + kLogUser + kLogTime + kLogMethod + kLogPath + kLogVersion +
                                     2 * kLogDecimal + kLogReferer + kLogAgent + kLogSeparators;

// Puts at most `limit` bytes of client text at `at`, up to a zero byte;
// OneLine then makes line breaks spaces. Returns the end.
char* PutText(char* at, const char* text, size_t limit) {
    const size_t count = strnlen(text, limit);
    std::memcpy(at, text, count);
    return at + count;
}

char* PutText(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* PutDecimal(char* at, long long number) { return std::to_chars(at, at + kLogDecimal, number).ptr; }

// Line breaks in the client texts of a log line made spaces: they would
// start a line of their own. One search over the whole line, whose own
// parts hold none: it holds no zero byte and ends in one, so the search
// stops at its end, and most lines have no line break at all.
void OneLine(char* line) {
    for (char* at = line; (at = std::strpbrk(at, "\r\n")) != nullptr;) *at = ' ';
}

const char* OrDash(const char* text) { return *text ? text : "-"; }

// A web root that is not there answers every request with 404; the user
// learns why once, when the server starts, not from each request.
void ReportMissingWebRoot(CConfig& config, const char* key) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::string base;
    if (!config.GetValue("HTTPSERVER", key, base) || base.empty()) return;
    const auto found = platform::ResolvePathNoCase(platform::SettingPath(base));
    struct stat status {};
    if (found && stat(found->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
    const std::string setting = std::string(key) + "=" + base;
    std::lock_guard<std::mutex> guard(lock);
    if (!reported.insert(setting).second) return;
    g_LogFile.AddLineText("Server.log", "Das Web-Verzeichnis [HTTPSERVER] %.1024s existiert nicht.", setting.c_str());
}

const std::string kAccessFileName = ".htaccess";

} // namespace

// A kept connection waits without its record: the record, cleared, is the
// thread's spare, and the thread that reads a next request takes it instead
// of building a record, its head's buffers and its strings anew. The small
// waiting state is reused likewise.
std::unique_ptr<HttpRequestState> CreateHttpRequestState() {
    auto record = ThreadSpare<HttpRequestState>::Take();
    if (!record) record = std::make_unique<HttpRequestState>();
    record->hostPort = g_HttpPort;
    return record;
}

void RecycleHttpRequestState(std::unique_ptr<HttpRequestState> record) {
    record->Clear();
    record->dialUp = 0;
    ThreadSpare<HttpRequestState>::Keep(std::move(record));
}

CHttpServer::CHttpServer(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
    m_TimeoutsOnConnectionTimer = true;
    ++s_Instances;

    CConfig config;
    httpsConfig = config.GetLong("ALLGEMEIN", "HttpsConfig") == 1;
    if (port == ServiceTable::PortFor(config, "HttpPort", 80)) {
        g_HttpServer = this;
        g_HttpPort = port;
        ReportMissingWebRoot(config, "HttpBaseDir");
    } else if (port == ServiceTable::PortFor(config, "HttpsPort", 443)) {
        g_HttpsPort = port;
        ReportMissingWebRoot(config, "HttpsBaseDir");
    } else if (port == ServiceTable::ConfigPort(config)) {
        g_ConfigServer = this;
        g_ConfigPort = port;
        if (httpsConfig) ServeOverTls(port);
    }
    if (!g_HttpIsapi) g_HttpIsapi = new CHttpIsapi(false);
}

bool CHttpServer::GetOrgStatusCodes() { return Settings()->OrgStatusCodes(); }

std::shared_ptr<const WebSettings> CHttpServer::Settings() {
    CConfig config;
    return settings_.Current(config);
}

void CHttpServer::ServeOverTls(uint16_t port) {
    m_Socket.SetSSL(true);
    if (!m_Socket.sslOn)
        g_LogFile.AddLineInt("Server.log",
                             "Port %i: TLS ist nicht geladen, der Port bedient unverschl\xFCsseltes HTTP.", port);
}

// Registrations never outlive their server, and the last web server of a
// pass clears them all, so a later pass never finds a stale port or pointer.
// The first web server destroyed ends the shared extension and filter host;
// the server core has released every connection by then.
CHttpServer::~CHttpServer() {
    delete g_HttpIsapi;
    g_HttpIsapi = nullptr;
    if (g_HttpServer == this) g_HttpServer = nullptr;
    if (g_ConfigServer == this) g_ConfigServer = nullptr;
    if (--s_Instances == 0) {
        g_HttpPort = 0;
        g_ConfigPort = 0;
        g_HttpsPort = 0;
    }
}

CConnection* CHttpServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Http Server";
    SessionClient::Accepted(connection->clientSocket);
    auto record = CreateHttpRequestState();
    // A client that came in over the dial-up link keeps the line from idling
    // while it is served.
    record->dialUp = connection->localAddress == GetDialUpAddress();
    connection->state = std::move(record);
    return connection;
}

HttpRequestState* CHttpServer::RequestOf(CConnection* connection) {
    ConnectionState* state = connection->state.get();
    if (!state || state->BetweenRequests()) return nullptr;
    return static_cast<HttpRequestState*>(state);
}

void CHttpServer::CleanUpConnectionParam(CConnection* connection) {
    auto* record = RequestOf(connection);
    if (!record) return;
    // A running extension still uses the connection: it must let go first.
    if (record->state == HttpRequestState::kExtensionRunning && g_HttpIsapi) g_HttpIsapi->EndCall(connection);
    bool logLine = true;
    try {
        Notify(connection, win::SF_NOTIFY_LOG);
    } catch (...) {
        logLine = false;
    }
    try {
        if (logLine) WriteAccessLog(connection, record->header, record->user, record->status, record->bytes);
    } catch (...) {
        // The access log is not worth losing the connection's clean-up.
    }
    record->runner.reset();
    record->chunks.clear();
    record->current.clear();
    record->accessLines.clear();
    record->file.reset();
    record->ssi.reset();
    record->subRequest.Release();
    record->FreeFilterTables();
}

void CHttpServer::DeleteConnectionParam(CConnection* connection) { connection->state.reset(); }

void CHttpServer::LogConnectionState(CConnection* connection) {
    try {
        if (auto* record = RequestOf(connection))
            CServer::LogRepeatedFailure("CHttpServer", CLogFile::IntLine("HTTP-Modul in State: %i", record->state));
    } catch (...) {
    }
}

void CHttpServer::AppendChunk(HttpRequestState& record, const char* bytes, size_t count) {
    record.chunks.emplace_back(bytes, count);
    record.bytes += static_cast<int64_t>(count);
}

std::string CHttpServer::AccessLogLine(CConnection* connection, CHttpHeader& header, const std::string& user,
                                       int32_t status, int64_t bytes) {
    const std::string& client = HostNameOf(connection);
    char text[kMaxAccessLogLine + 1];
    char* at = PutText(text, client.c_str(), kLogClient);
    at = PutText(at, " - ");
    at = PutText(at, OrDash(user.c_str()), kLogUser);
    at = PutText(at, " ");
    at = PutText(at, AccessLogTime().c_str(), kLogTime);
    at = PutText(at, " \"");
    at = PutText(at, header.GetMethod(), kLogMethod);
    at = PutText(at, " ");
    at = PutText(at, header.GetPath().c_str(), kLogPath);
    at = PutText(at, " ");
    at = PutText(at, header.GetVersionToken(), kLogVersion);
    at = PutText(at, "\" ");
    at = PutDecimal(at, status);
    at = PutText(at, " ");
    at = PutDecimal(at, bytes);
    at = PutText(at, " \"");
    at = PutText(at, OrDash(header.GetHeader(CHttpHeader::Known::Referer)), kLogReferer);
    at = PutText(at, "\" \"");
    at = PutText(at, OrDash(header.GetHeader(CHttpHeader::Known::UserAgent)), kLogAgent);
    at = PutText(at, "\"");
    *at = '\0';
    OneLine(text);
    const size_t size = static_cast<size_t>(at - text);
    std::string line;
    // Room for the line end that the log adds.
    line.reserve(size + 2);
    line.assign(text, size);
    return line;
}

void CHttpServer::WriteAccessLog(CConnection* connection, CHttpHeader& header, const std::string& user,
                                 int32_t status, int64_t bytes) {
    if (header.GetPath().empty() || !g_LogFile.IsRecorded("Http.log")) return;
    std::string line = AccessLogLine(connection, header, user, status, bytes);
    line += "\r\n";
    g_LogFile.TakeLine("Http.log", std::move(line), true);
}

bool CHttpServer::WantsKeepAlive(const CHttpHeader& header) {
    const std::string_view connection = header.GetHeader(CHttpHeader::Known::Connection);
    auto says = [connection](const char* word) { return StrContainsNoCase(connection, word); };
    if (header.version >= 11) return !says("close");
    return header.version == 10 && says("keep-alive");
}

void CHttpServer::ToBackslashes(std::string& text) {
    for (char& c : text)
        if (c == '/') c = '\\';
}

CHttpServer::AccessFile CHttpServer::ReadAccessFile(const std::string& path, AccessLines& lines) {
    return ReadFoundAccessFile(platform::ResolvePathNoCase(platform::NativePath(path), StepActivity::CurrentRun()),
                               lines);
}

CHttpServer::AccessFile CHttpServer::ReadFolderAccess(const std::string& folder, AccessLines& lines) {
    return ReadFoundAccessFile(platform::ResolveInFolderNoCase(folder, kAccessFileName, StepActivity::CurrentRun()),
                               lines);
}

CHttpServer::AccessFile CHttpServer::ReadFolderAccess(const std::string& folder, const struct stat& folderState,
                                                      AccessLines& lines) {
    return ReadFoundAccessFile(
        platform::ResolveInFolderNoCase(folder, folderState, kAccessFileName, StepActivity::CurrentRun()), lines);
}

// `found` is the look-up's answer, errno set as it left it when there is none.
CHttpServer::AccessFile CHttpServer::ReadFoundAccessFile(const std::optional<std::string>& found, AccessLines& lines) {
    // A folder that could not be searched for want of a descriptor may hold the file.
    if (!found) return platform::LookupLackedResources(errno) ? AccessFile::Unreadable : AccessFile::Missing;
    const bool read = ReadFileLines(*found, kMaxAccessLine, [&](const std::string& line) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    });
    return read ? AccessFile::Read : AccessFile::Unreadable;
}

bool CHttpServer::Notify(CConnection* connection, uint32_t notification, void* data, void* extra, uint32_t size) {
    return CallFilters(g_HttpIsapi, connection, notification, data, extra, size);
}
