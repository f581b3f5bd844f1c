#pragma once
// The web server: one service per listening address and port. Each
// connection carries an HttpRequestState through the request state machine:
// read the head, map the URL to a file (virtual hosts, aliases, the internal
// and administration trees), apply the access files and Basic logins, answer
// with the file, a redirect, a forward to another server or a message page,
// and write one "Http.log" line per request.
#include "http/CHttpBaseFunktion.h"
#include "http/HttpKeptConnection.h"
#include "http/HttpRequestState.h"
#include "http/SmallFileCache.h"
#include "http/WebSettings.h"
#include "foundation/ConfigFollower.h"
#include "platform/PathLookup.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CHttpIsapi;

class CHttpServer : public CHttpBaseFunktion {
public:
    using AccessLines = std::vector<std::string>;

    // Longest request head read; a longer one is answered 400.
    static constexpr uint64_t kMaxHeadBytes = 65536;
    // One read, file block or output piece of a step.
    static constexpr uint32_t kStepBuffer = 65536;
    // A file up to this size rides whole with its answer's head, also where
    // it could go straight from the file: one send where a small file took
    // a send and a sendfile (whose splice costs more than the copy).
    static constexpr uint64_t kRidingFile = 16384;
    // Seconds a request may wait on its client; programs set their own
    // time-outs and give this one back when they are done.
    static constexpr uint64_t kRequestTimeout = 60;
    // Seconds a kept connection waits for its next request.
    static constexpr uint64_t kKeepAliveIdle = 15;

    CHttpServer(uint32_t address, uint16_t port);
    ~CHttpServer() override;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    bool GetOrgStatusCodes() override;
    void CleanUpConnectionParam(CConnection* connection) override;
    void DeleteConnectionParam(CConnection* connection) override;
    void LogConnectionState(CConnection* connection) override;

    static void AppendChunk(HttpRequestState& record, const char* bytes, size_t count);
    static void WriteAccessLog(CConnection* connection, CHttpHeader& header, const std::string& user,
                               int32_t status, int64_t bytes);
    // The access log line without its line end, at the server clock's now.
    static std::string AccessLogLine(CConnection* connection, CHttpHeader& header, const std::string& user,
                                     int32_t status, int64_t bytes);
    static void ToBackslashes(std::string& text);
    // The client wants the connection kept after this request: HTTP/1.1
    // unless it asked "Connection: close", HTTP/1.0 only when it asked
    // "Connection: Keep-Alive".
    static bool WantsKeepAlive(const CHttpHeader& header);

    // URL mapping. True when a file was found: `mapped` is its full name. Else
    // `mapped` is "Redirect", "Forward", "Forbidden", "Unavailable" (an access
    // file on the way could not be read), "-1" or left as a name that does
    // not exist. `path` and `pathInfo` are the request's own, which
    // the path-info repair may rewrite; `host` is cut at its ':'.
    bool MapUrl(CConnection* connection, std::string& path, std::string& pathInfo, std::string& mapped,
                std::string& ext, std::string& root, AccessLines* accessLines, std::string& host, bool tls,
                int64_t& fileTime);
    // The same against a settings snapshot the caller already holds.
    bool MapUrl(const WebSettings& settings, CConnection* connection, std::string& path, std::string& pathInfo,
                std::string& mapped, std::string& ext, std::string& root, AccessLines* accessLines, std::string& host,
                bool tls, int64_t& fileTime);

    // Access files and Basic logins. An access file that is there but can't
    // be read (no descriptor free, no permission) must not open its folder.
    enum class AccessFile { Missing, Read, Unreadable };
    // The access file named by `path`, found letter case aside.
    static AccessFile ReadAccessFile(const std::string& path, AccessLines& lines);
    // The access file of `folder`, a native path; cheaper with the folder's
    // status at hand (from platform::FindEntryNoCase).
    static AccessFile ReadFolderAccess(const std::string& folder, AccessLines& lines);
    static AccessFile ReadFolderAccess(const std::string& folder, const struct stat& folderState, AccessLines& lines);
    static bool IsServerParsed(const AccessLines& lines, const std::string& extension);
    static bool NeedsLogin(const AccessLines& lines, std::string& challenge);
    static bool GetRequiredUser(const AccessLines& lines, std::string& user);
    static bool GetAuthUserFile(const AccessLines& lines, std::string& file);
    // A user file that is there but can't be read (no descriptor free) tells
    // nothing of the password: the client is told to come again, never
    // refused as if the password were wrong.
    enum class UserFile { Granted, Refused, Unreadable };
    static UserFile CheckUserPassword(const std::string& file, const std::string& user, const std::string& password);
    static bool GetDefaultDocument(const AccessLines& lines, std::string& name);
    static bool GetErrorDocument(const AccessLines& lines, int32_t status, std::string& address);
    static bool AllowsExecCgi(const AccessLines& lines);
    // The access lines of the folders `file` really lies in, links resolved,
    // from the root down; false when one below the root says "deny from all".
    static bool ReadRealFolderAccess(const std::string& root, const std::string& file, AccessLines& lines);

    // CGI programs.
    using CgiVariableSink = void (*)(const char* text, void* user);
    // Hands the request's CGI/1.1 variables to the callback, one "name=value"
    // text at a time; the texts live only during the call.
    void BuildCgiEnvironment(CConnection* connection, CgiVariableSink callback, void* user) const;
    // The program's output queued so far holds the blank line that ends its head.
    static bool IsCgiHeadComplete(const HttpRequestState& record);
    // The head part of the text has a "Location:" line; false without a blank line.
    static bool HasLocationHeader(const std::string& text);
    // Decides the login for the request's access lines; -1 none needed, 0 refused, 1 granted,
    // kLoginUnreadable when the user file could not be read.
    static constexpr int32_t kLoginUnreadable = 2;
    static int32_t DecideLogin(const AccessLines& lines, const std::string& user, const std::string& password,
                               std::string& challenge);

protected:
    // Marks the listening socket for TLS. After a failed TLS load the port
    // is served in the clear, and the log says so.
    void ServeOverTls(uint16_t port);

    uint8_t httpsConfig = 0;

private:
    // The settings requests read, as they now stand.
    std::shared_ptr<const WebSettings> Settings();

    // The real paths (links resolved) of the root and of the folder a
    // mapping reached, each resolved at most once for the mapping.
    struct RealFolders {
        std::optional<std::string> root;
        std::optional<std::string> folder; // when the walk went below the root
    };
    bool MapFolder(const WebSettings& settings, CConnection* connection, const std::string& folder,
                   const std::string& root, RealFolders& real, std::string& mapped, std::string& ext, AccessLines* accessLines, int64_t& fileTime);
    static AccessFile ReadFoundAccessFile(const std::optional<std::string>& found, AccessLines& lines);
    static bool AdmitFile(const std::string& root, const std::string& urlFolder, RealFolders& real,
                          const platform::FoundEntry& file, AccessLines* accessLines);
    static bool AddRealFolderAccess(const std::string& root, const std::string& realUrlFolder,
                                    const std::string& file, const std::string& realFile, AccessLines& lines);
    bool RepairPathInfo(const std::string& base, std::string& p, std::string& path, std::string& pathInfo);

    // Steps of the state machine; each answers what HandleConnection answers.
    // What one read of the client socket gave: its bytes (room for
    // kStepBuffer) and its count as CStdSocket::Read answers it.
    struct HeadRead {
        char* bytes;
        int32_t count;
    };
    // `first`: the read already made for this head; without it, the step reads.
    int ReadHead(CConnection* connection, HttpRequestState& record, const HeadRead* first = nullptr);
    // A kept connection waiting for its next request: the record is made
    // when bytes come, the client closes or the idle time is over.
    int AwaitRequest(CConnection* connection, const HttpKeptConnection& kept);
    // The connection's request record; null while it is kept between requests.
    static HttpRequestState* RequestOf(CConnection* connection);
    // The request is refused with the status (400 unless told) and the connection closed.
    int BadRequest(CConnection* connection, HttpRequestState& record, int32_t status = 400);
    int Dispatch(CConnection* connection, HttpRequestState& record);
    int DispatchFile(CConnection* connection, HttpRequestState& record, const WebSettings& settings);
    int AnswerNotFound(CConnection* connection, HttpRequestState& record);
    int OpenFile(CConnection* connection, HttpRequestState& record);
    bool OpenRecordFile(CConnection* connection, HttpRequestState& record);
    int SendFileBlock(CConnection* connection, HttpRequestState& record);
    int SendFileDirect(CConnection* connection, HttpRequestState& record);
    // Bytes a read asks for when `size` bytes are left to send.
    static uint32_t AskedBlockSize(uint64_t size);
    // Reads the next block of a file of which `left` bytes are still to be
    // sent into `out` (room for kStepBuffer): the bytes to send of it.
    static uint32_t ReadBlock(CStdFile& file, char* out, uint64_t left);
    // Appends the file's first block to the head; the bytes it took.
    static uint32_t AppendRidingBytes(std::string& head, HttpRequestState& record, const SmallFileCache::Bytes& kept,
                                      const SmallFileCache::Look& look, uint64_t size);
    static uint32_t AppendFirstBlock(std::string& head, CStdFile& file, uint64_t size);
    int FileSent(CConnection* connection, HttpRequestState& record);
    int SendChunks(CConnection* connection, HttpRequestState& record);
    int StartForward(CConnection* connection, HttpRequestState& record);
    int ForwardConnect(CConnection* connection, HttpRequestState& record);
    // Waits for the target's address, then starts the connect.
    int ForwardResolve(CConnection* connection, HttpRequestState& record);
    int ForwardSend(CConnection* connection, HttpRequestState& record);
    int ForwardRelay(CConnection* connection, HttpRequestState& record);
    // 503: the forward target can't be reached.
    // 503 in plain text: a page to send would need a file, and the cause
    // may be that no descriptor is free.
    int AnswerUnavailable(CConnection* connection, HttpRequestState& record);
    // A forward whose target fails (a refused certificate, a reset, a close
    // without an answer) before anything went to the client is answered 502.
    int GuardForward(CConnection* connection, HttpRequestState& record,
                     int (CHttpServer::*step)(CConnection*, HttpRequestState&));
    int ForwardFailed(CConnection* connection, HttpRequestState& record, const std::string& reason);
    int KeepAlive(CConnection* connection, HttpRequestState& record);
    int Close(CConnection* connection, HttpRequestState& record);
    // The client has gone for a request in this state.
    static bool ClientGone(CConnection* connection, int32_t state);

    // A file whose extension is mapped to a library that could not be loaded:
    // answered 501, never sent as a file nor run as a program.
    int NotImplemented(CConnection* connection, HttpRequestState& record);

    // CGI programs (CHttpServerCgi.cpp).
    int StartCgi(CConnection* connection, HttpRequestState& record, std::string interpreter);
    int CgiRunning(CConnection* connection, HttpRequestState& record);
    int CgiEnded(CConnection* connection, HttpRequestState& record);
    int CgiStreaming(CConnection* connection, HttpRequestState& record);
    int CgiNotStarted(CConnection* connection, HttpRequestState& record);
    int CgiTimedOut(CConnection* connection, HttpRequestState& record);
    int CgiRefused(CConnection* connection, HttpRequestState& record, const char* logLine, const char* text);
    // False when the step has to end (the client left or a filter ended the request).
    bool FeedCgiBody(CConnection* connection, HttpRequestState& record);
    bool ReadCgiOutput(CConnection* connection, HttpRequestState& record);
    // The program's bytes that the body's named length still takes.
    static size_t WithinCgiLength(HttpRequestState& record, size_t count);
    static void EndCgiBody(HttpRequestState& record);
    void FinishCgi(CConnection* connection, HttpRequestState& record);
    // Sends an output that holds a complete head; answers what the step answers.
    int SendCgiAnswer(CConnection* connection, HttpRequestState& record, const std::string& output);
    // Sends in step-buffer pieces through the filters; false when a filter ended the request.
    bool SendPieces(CConnection* connection, const char* data, size_t length);
    static bool IsHeadRequest(const CHttpHeader& header);

    // Server-parsed pages (CHttpServerSsi.cpp).
    // False when the page holds no directive and goes out as it is.
    bool StartServerParsed(CConnection* connection, HttpRequestState& record);
    int SsiOpen(CConnection* connection, HttpRequestState& record);
    int SsiDirective(CConnection* connection, HttpRequestState& record);
    int SsiConnect(CConnection* connection, HttpRequestState& record);
    int SsiSend(CConnection* connection, HttpRequestState& record);
    int SsiRead(CConnection* connection, HttpRequestState& record);
    int SsiNextText(CConnection* connection, HttpRequestState& record);
    int SsiFinish(CConnection* connection, HttpRequestState& record);
    int SsiExec(CConnection* connection, HttpRequestState& record);
    int StartInclude(CConnection* connection, HttpRequestState& record);
    void StartCommand(CConnection* connection, HttpRequestState& record, const std::string& command);
    void InsertUrlFileInfo(CConnection* connection, HttpRequestState& record, const std::string& url, bool size);
    void EndInclude(CConnection* connection, HttpRequestState& record);
    int GuardInclude(CConnection* connection, HttpRequestState& record,
                     int (CHttpServer::*step)(CConnection*, HttpRequestState&));
    // False when a filter ended the request.
    bool DecodeCredentials(CConnection* connection, HttpRequestState& record);
    int SendRedirect(CConnection* connection, HttpRequestState& record, const std::string& location);
    // Sends a head or body piece after the SEND_RAW_DATA filters; false when a filter ended the request.
    bool SendFiltered(CConnection* connection, const char* data, size_t length);
    bool Notify(CConnection* connection, uint32_t notification, void* data = nullptr, void* extra = nullptr,
                uint32_t size = 0);
    // The restart page of the administration pages, asked for on the configuration port itself.
    bool IsRestartPage(CConnection* connection, HttpRequestState& record) const;
    // Why an acting request of the configuration port is not taken from where it came; nothing when it is.
    std::optional<std::string> ActingRefusal(CConnection* connection, const CHttpHeader& header) const;
    int RefuseAction(CConnection* connection, HttpRequestState& record, const std::string& reason);
    // Restarts the daemon when the request was the restart page, mapped and admitted.
    static void TestRestart(HttpRequestState& record);
    // DecideLogin, counted in the login guard: a blocked client is refused
    // whatever it offers.
    int32_t DecideGuardedLogin(CConnection* connection, const HttpRequestState& record, std::string& challenge);
    bool UsesTlsUrl(CConnection* connection) const;

    // Read again only when the settings have changed.
    ConfigFollower<WebSettings> settings_{[](ConfigStore& config) { return WebSettings(config); }};

    static int s_Instances;
};

// The web servers of the running pass; none and 0 outside a pass.
extern CHttpServer* g_HttpServer;
extern CHttpServer* g_ConfigServer;
extern uint16_t g_HttpPort;
extern uint16_t g_ConfigPort;
extern uint16_t g_HttpsPort;
// The extension and filter host shared by the web servers, made by the first
// web server of a pass and ended by the first one destroyed.
extern CHttpIsapi* g_HttpIsapi;
