// The request state machine of the web server. One call is one step that
// never waits for the network; the record carries everything between steps.
#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/ChangeOrigin.h"
#include "foundation/CLogFile.h"
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpIsapi.h"
#include "http/CHttpServer.h"
#include "foundation/Base64.h"
#include "platform/IsapiConstants.h"
#include "platform/ProcessControl.h"
#include "platform/WinConstants.h"
#include "platform/WinsockConstants.h"
#include "platform/HostNames.h"
#include "server/BoundedRelay.h"
#include "server/CConnection.h"
#include "server/CHostResolver.h"
#include "server/CServer.h"
#include "server/OwnHostNames.h"
#include "server/ServiceTable.h"
#include "server/SessionClient.h"

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

using State = HttpRequestState;

constexpr size_t kMaxFormQuery = 1023;
constexpr size_t kMaxCredentials = 65535;
const char* const kHttpError = "Http_Error.log";

bool IsHead(CHttpHeader& header) { return StrEqualsNoCase(header.GetMethod(), "HEAD"); }

// A Host value fit to stand in a Location line.
std::string HeaderSafe(const std::string& text) {
    std::string out;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

struct ForwardTarget {
    std::string host;
    uint16_t port = 80;
    bool tls = false;
};

// The status of an answer that begins with its status line; 200 when the
// line can't be read (the bytes are relayed as they are either way).
int32_t AnswerStatus(std::string_view answer) {
    if (answer.substr(0, 5) != "HTTP/") return 200;
    const size_t blank = answer.find(' ');
    if (blank == std::string_view::npos || answer.size() < blank + 4) return 200;
    int32_t status = 0;
    for (char digit : answer.substr(blank + 1, 3)) {
        if (digit < '0' || digit > '9') return 200;
        status = status * 10 + (digit - '0');
    }
    return status;
}

ForwardTarget ParseTarget(std::string text) {
    ForwardTarget target;
    if (StrCompareNoCase(text, "https://", 8) == 0) {
        text.erase(0, 8);
        target.tls = true;
        target.port = 443;
    } else if (StrCompareNoCase(text, "http://", 7) == 0) {
        text.erase(0, 7);
    }
    // A host text never holds a path: "http://inner/" names the host "inner".
    text.erase(std::min(text.size(), text.find('/')));
    if (size_t colon = text.find(':'); colon != std::string::npos) {
        target.port = static_cast<uint16_t>(ReadDecimal(text.c_str() + colon + 1));
        text.erase(colon);
    }
    target.host = text;
    return target;
}

// Hands the request to an extension library: one its file extension is
// mapped to, or the requested ".dll" itself. True when the request is taken
// (its call runs, or it could not start and the connection closes); false
// when no library serves it and it goes on as a plain file.
bool StartExtension(CConnection* connection, HttpRequestState& record) {
    if (!g_HttpIsapi) return false;
    if (!g_HttpIsapi->IsMappedExtension(record.ext) &&
        !(StrEqualsNoCase(record.ext, ".dll") && g_HttpIsapi->LoadModule(record.path)))
        return false;
    // The extension's own head decides whether the connection is kept.
    record.closeAfterAnswer = true;
    record.state = State::kExtensionRunning;
    if (!g_HttpIsapi->ExecuteExtension(connection)) record.state = State::kClose;
    return true;
}

// A connection's state handed on as the type it is known to have.
template <class Type>
std::unique_ptr<Type> StateAs(std::unique_ptr<ConnectionState> state) {
    return std::unique_ptr<Type>(static_cast<Type*>(state.release()));
}

// The head of a file's answer and the file's first block, written in the
// thread's own buffer: they are sent (or copied to wait) within the step,
// and the buffer's room serves the thread's next answer. A buffer grown for a
// large first block is given back.
class AnswerHead {
public:
    std::string& text = Buffer();
    AnswerHead() = default;
    AnswerHead(const AnswerHead&) = delete;
    AnswerHead& operator=(const AnswerHead&) = delete;
    ~AnswerHead() { ClearKeepingRoom(text, kKeptRoom); }

private:
    static constexpr size_t kKeptRoom = 4096;
    static std::string& Buffer() {
        thread_local std::string buffer;
        return buffer;
    }
};

} // namespace

int CHttpServer::HandleConnection(CConnection* connection) {
    auto* record = RequestOf(connection);
    if (!record) {
        if (!connection->state) return 0;
        return AwaitRequest(connection, static_cast<const HttpKeptConnection&>(*connection->state));
    }
    const int32_t state = record->state;
    // The filters and an extension's variables read the host name as it
    // stands: the peer's name is taken in here, when it has come, but never
    // while an extension's thread may read it.
    if (state != State::kExtensionRunning) HostNameOf(connection);
    // While an extension runs, its thread alone uses the client socket.
    if (state != State::kClose && state != State::kExtensionRunning && ClientGone(connection, state)) {
        TestRestart(*record);
        if (state >= 1 && state <= 96) Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        Notify(connection, win::SF_NOTIFY_END_OF_NET_SESSION);
        return 0;
    }
    switch (state) {
    case State::kReadHead: return ReadHead(connection, *record);
    case State::kDispatch: return Dispatch(connection, *record);
    case State::kOpenFile: return OpenFile(connection, *record);
    case State::kSendFile: return SendFileBlock(connection, *record);
    case State::kCgiRunning: return CgiRunning(connection, *record);
    case State::kCgiEnded: return CgiEnded(connection, *record);
    case State::kSendChunks: return SendChunks(connection, *record);
    case State::kSsiOpen: return SsiOpen(connection, *record);
    case State::kSsiDirective: return SsiDirective(connection, *record);
    case State::kSsiConnect: return GuardInclude(connection, *record, &CHttpServer::SsiConnect);
    case State::kSsiSend: return GuardInclude(connection, *record, &CHttpServer::SsiSend);
    case State::kSsiRead: return GuardInclude(connection, *record, &CHttpServer::SsiRead);
    case State::kSsiNextText: return SsiNextText(connection, *record);
    case State::kSsiFinish: return SsiFinish(connection, *record);
    case State::kCgiStreaming: return CgiStreaming(connection, *record);
    case State::kSsiExec: return SsiExec(connection, *record);
    case State::kForwardConnect: return GuardForward(connection, *record, &CHttpServer::ForwardConnect);
    case State::kForwardSend: return GuardForward(connection, *record, &CHttpServer::ForwardSend);
    case State::kForwardRelay: return GuardForward(connection, *record, &CHttpServer::ForwardRelay);
    case State::kExtensionRunning:
        // The extension's thread wakes the connection when it is done.
        connection->activity.AwaitWake();
        return 1;
    case State::kExtensionDone:
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record->state = State::kKeepAlive;
        return 1;
    case State::kKeepAlive: return KeepAlive(connection, *record);
    default: return Close(connection, *record);
    }
}

// A forward waiting for its target watches its client, as every relay
// does: a client whose end has come, also behind bytes not read yet, has
// left, and the target's connection and the relay place go back at once.
bool CHttpServer::ClientGone(CConnection* connection, int32_t state) {
    const bool forwarding = state == State::kForwardConnect || state == State::kForwardSend;
    return forwarding ? connection->clientSocket.PeerEndArrived() : SessionClient::Vanished(connection->clientSocket);
}

int CHttpServer::ReadHead(CConnection* connection, HttpRequestState& record, const HeadRead* first) {
    CHttpHeader& header = record.header;
    if (!header.IsComplete()) {
        const auto now = StepActivity::Now();
        char own[kStepBuffer];
        char* buffer = first ? first->bytes : own;
        const int32_t count = first ? first->count : connection->clientSocket.Read(own, kStepBuffer - 1);
        if (count == -1) {
            if (!connection->timer.Expired(now)) return 1;
            // A kept connection whose next request never came ends quietly,
            // and so does one whose TLS handshake never finished: no page
            // can pass it.
            if ((record.idleKeepAlive && header.GetRawLength() == 0) ||
                connection->clientSocket.IsTlsHandshakePending()) {
                record.state = State::kClose;
                return 1;
            }
            record.status = 408;
            record.bytes = SendMessagePage(connection, 10, 408, "Messages\\BadRequest.htm", g_HttpIsapi, false,
                                           nullptr, nullptr);
            record.state = State::kClose;
            return 1;
        }
        if (count == 0 || connection->timer.Expired(now)) {
            record.state = State::kClose;
            return 1;
        }
        // A head's time-out counts from its first byte: a client that
        // trickles its head byte by byte must not hold the connection for ever.
        if (record.idleKeepAlive) {
            record.idleKeepAlive = false;
            connection->timer.Start(kRequestTimeout, now);
        } else if (header.GetRawLength() == 0) {
            connection->timer.Restart(now);
        }
        buffer[count] = '\0';
        uint32_t length = static_cast<uint32_t>(count);
        if (!Notify(connection, win::SF_NOTIFY_READ_RAW_DATA, buffer, &length, kStepBuffer)) return 1;
        if (!header.Parse(buffer, length)) {
            if (header.GetRawLength() > kMaxHeadBytes) return BadRequest(connection, record);
            return 1;
        }
    }
    // A head beyond the bound, or one whose fields or length break the
    // syntax (where its body ends is then a guess), is refused, and so is an
    // HTTP/1.1 request that names no host.
    if (header.GetHeadLength() > kMaxHeadBytes || header.IsMalformed() || header.LacksHost())
        return BadRequest(connection, record);
    // Only Content-Length frames a body here: a body in chunks, left unread,
    // would be taken for further requests. With both, the framing is ambiguous.
    if (header.HasHeader(CHttpHeader::Known::TransferEncoding))
        return BadRequest(connection, record, header.HasHeader(CHttpHeader::Known::ContentLength) ? 400 : 411);
    if (header.GetContentLength() > static_cast<int64_t>(header.GetBodyLength()))
        record.bodyLeft = static_cast<uint64_t>(header.GetContentLength()) - header.GetBodyLength();
    if (!Notify(connection, win::SF_NOTIFY_PREPROC_HEADERS)) return 1;

    std::string query = header.GetQuery();
    if (query.empty() && header.GetContentLength() != 0 && header.GetBodyLength() <= kMaxFormQuery)
        query.assign(header.GetBody(), header.GetBodyLength());
    std::string page;
    if (connection->localPort == g_ConfigPort && IsActingCommand(header.GetPath(), query))
        if (const auto refusal = ActingRefusal(connection, header)) return RefuseAction(connection, record, *refusal);
    if (HandleCommandUrl(header.GetPath(), query, page, connection, nullptr)) {
        record.status = 200;
        record.bytes = SendMessagePage(connection, header.version, 200, page.c_str(), g_HttpIsapi, false, "", nullptr);
        record.state = State::kClose;
        return 1;
    }
    record.state = State::kDispatch;
    return 1;
}

int CHttpServer::BadRequest(CConnection* connection, HttpRequestState& record, int32_t status) {
    record.status = status;
    record.bytes =
        SendMessagePage(connection, 10, status, "Messages\\BadRequest.htm", g_HttpIsapi, true, nullptr, nullptr);
    record.state = State::kClose;
    return 1;
}

int CHttpServer::Dispatch(CConnection* connection, HttpRequestState& record) {
    CHttpHeader& header = record.header;
    std::string host = header.GetHeader(CHttpHeader::Known::Host);
    if (size_t colon = host.find(':'); colon != std::string::npos)
        record.hostPort = static_cast<uint16_t>(ReadDecimal(host.c_str() + colon + 1));
    const bool tls = connection->localPort == g_HttpsPort;
    // One snapshot serves the whole request: the mapping and the file's
    // program and type read the same settings, and fetching it costs a
    // look at the settings file's stamp.
    const auto settings = Settings();
    const bool found = MapUrl(*settings, connection, header.GetPath(), header.GetPathInfo(), record.path, record.ext,
                              record.root, &record.accessLines, host, tls, record.fileTime);
    if (record.path == "-1") return 1;
    if (!DecodeCredentials(connection, record)) return 1;

    std::string challenge;
    record.authResult = DecideGuardedLogin(connection, record, challenge);
    if (record.authResult == kLoginUnreadable) return AnswerUnavailable(connection, record);
    if (record.authResult != -1) record.authHeader += challenge;
    if (record.authResult == 0) {
        record.status = 401;
        uint32_t reason = win::SF_DENIED_BY_CONFIG;
        if (!Notify(connection, win::SF_NOTIFY_ACCESS_DENIED, &reason)) return 1;
        record.bytes = SendMessagePage(connection, header.version, 401, "Messages\\NotAuthent.htm", g_HttpIsapi,
                                       true, nullptr, record.authHeader.c_str());
        record.state = State::kClose;
        return 1;
    }
    if (record.authResult == 1 && !Notify(connection, win::SF_NOTIFY_AUTH_COMPLETE)) return 1;

    if (found) {
        if (IsRestartPage(connection, record)) {
            if (const auto refusal = ActingRefusal(connection, header)) return RefuseAction(connection, record, *refusal);
            record.restartAsked = true;
        }
        return DispatchFile(connection, record, *settings);
    }
    if (record.path == "Redirect") {
        record.status = 302;
        return SendRedirect(connection, record, header.GetPath() + "/");
    }
    if (record.path == "Forward") return StartForward(connection, record);
    return AnswerNotFound(connection, record);
}

bool CHttpServer::DecodeCredentials(CConnection* connection, HttpRequestState& record) {
    record.user = record.header.GetHeader(CHttpHeader::Known::Authorization);
    const size_t blank = record.user.find(' ');
    if (blank == std::string::npos) return true;
    record.user = DecodeBase64(record.user.substr(blank + 1, kMaxCredentials));
    const size_t colon = record.user.find(':');
    if (colon == std::string::npos) return true;
    record.password = record.user.substr(colon + 1);
    record.user.erase(colon);
    return Notify(connection, win::SF_NOTIFY_AUTHENTICATION, &record.user, &record.password);
}

// A program in a folder where programs may not run is refused: its source
// is never shown. A library mapping whose library could not be loaded is
// never run as a program either.
int CHttpServer::DispatchFile(CConnection* connection, HttpRequestState& record, const WebSettings& settings) {
    const bool dotted = record.ext.find('.') != std::string::npos;
    std::string extension = dotted ? record.ext.substr(record.ext.rfind('.') + 1) : std::string();
    if (dotted) {
        if (StartExtension(connection, record)) return 1;
        const std::string* program = settings.Program(extension);
        if (program && program->size() >= 5 && StrEqualsNoCase(program->substr(program->size() - 4), ".dll"))
            return NotImplemented(connection, record);
        record.ext = extension;
        if (program) {
            if (AllowsExecCgi(record.accessLines)) return StartCgi(connection, record, *program);
            record.path = "Forbidden";
            return AnswerNotFound(connection, record);
        }
    }
    if (const std::string* mime = settings.MimeType(record.ext)) record.mime = *mime;
    if (IsServerParsed(record.accessLines, record.ext) && StartServerParsed(connection, record)) return 1;
    record.state = State::kOpenFile;
    return 1;
}

int CHttpServer::NotImplemented(CConnection* connection, HttpRequestState& record) {
    record.status = 501;
    CHttpHeader& header = record.header;
    const char* page = IsHead(header) ? nullptr : "Messages\\NotImplemented.htm";
    record.bytes = SendMessagePage(connection, header.version, 501, page, g_HttpIsapi, true, nullptr, nullptr);
    record.state = State::kClose;
    return 1;
}

// A look-up made while no descriptor was free may have missed what is there
// (a folder that could not be listed): then the answer is "try again", never
// "not found".
int CHttpServer::AnswerNotFound(CConnection* connection, HttpRequestState& record) {
    CHttpHeader& header = record.header;
    if (record.path == "Unavailable" || !platform::DescriptorFree()) {
        g_LogFile.AddLineText(kHttpError, "Can't be served now (no descriptor free or an access file unreadable). "
                                          "Url: %.1024s", StrPrintable(header.GetPath()).c_str());
        return AnswerUnavailable(connection, record);
    }
    g_LogFile.AddLineText(kHttpError, "File not found or _access restricted. File: %.1024s", record.path.c_str());
    const bool forbidden = record.path == "Forbidden";
    record.status = forbidden ? 403 : 404;
    std::string document;
    if (header.GetPath().find("robots.txt") != std::string::npos) {
        std::string head;
        BuildResponseHeader(head, header.version, record.status, 0, "", kClose | kNoCache | kBlankLine, kNoTime);
        if (!SendFiltered(connection, head.data(), head.size())) return 1;
    } else if (GetErrorDocument(record.accessLines, record.status, document)) {
        return SendRedirect(connection, record, document);
    } else {
        const char* page = forbidden ? "Messages\\Forbidden.htm" : "Messages\\PageNotFound.htm";
        record.bytes = SendMessagePage(connection, header.version, record.status, IsHead(header) ? nullptr : page,
                                       g_HttpIsapi, header.IsFromOwnServer(), nullptr, nullptr);
    }
    record.state = State::kClose;
    return 1;
}

bool CHttpServer::UsesTlsUrl(CConnection* connection) const {
    return connection->localPort == g_HttpsPort || (connection->localPort == g_ConfigPort && httpsConfig);
}

int CHttpServer::SendRedirect(CConnection* connection, HttpRequestState& record, const std::string& location) {
    std::string host = HeaderSafe(record.header.GetHeader(CHttpHeader::Known::Host));
    // Without a Host field the client reached us at our own address.
    if (host.empty()) host = connection->localAddress + ":" + std::to_string(connection->localPort);
    std::string head;
    BuildResponseHeader(head, record.header.version, 302, 0, "", kExpires | kClose | kNoCache, kNoTime);
    head += std::string("Location: http") + (UsesTlsUrl(connection) ? "s" : "") + "://" + host +
            HeaderSafe(location) + "\r\n\r\n";
    if (!SendFiltered(connection, head.data(), head.size())) return 1;
    record.state = State::kClose;
    return 1;
}

bool CHttpServer::IsRestartPage(CConnection* connection, HttpRequestState& record) const {
    // The connection's own port decides: the Host field is the client's word.
    return connection->localPort == g_ConfigPort &&
           StrEqualsNoCase(record.header.GetPath(), "/ixta-admin/admin/index.htm") &&
           StrEqualsNoCase(record.header.GetQuery(), "Restart=True");
}

namespace {

// Where the pages are reached once the restart is done: the configuration
// port and scheme the next start reads, which a save may have changed, at
// the host the browser asked for.
std::string PagesAfterRestart(CHttpHeader& header, const std::string& localAddress) {
    CConfig config;
    const uint16_t port = ServiceTable::ConfigPort(config);
    const bool tls = config.GetLong("ALLGEMEIN", "HttpsConfig") == 1;
    std::string host = header.GetHeader(CHttpHeader::Known::Host);
    // The host without its port; an IPv6 literal keeps its brackets.
    if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos)
        host.erase(colon);
    if (host.empty()) host = localAddress;
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) +
           "/ixta-admin/admin.dll?load=admin/index";
}

} // namespace

// The rule of the administration library's saves, for the configuration
// port's other acting requests: the restart and the dial-up commands.
std::optional<std::string> CHttpServer::ActingRefusal(CConnection* connection, const CHttpHeader& header) const {
    ChangeOrigin::Request request;
    request.origin = header.GetHeader("Origin:");
    request.referer = header.GetHeader(CHttpHeader::Known::Referer);
    request.fetchSite = header.GetHeader("Sec-Fetch-Site:");
    request.host = header.GetHeader(CHttpHeader::Known::Host);
    request.tls = connection->clientSocket.sslOn;
    request.serverPort = std::to_string(connection->localPort);
    return ChangeOrigin::Refusal(request, ChangeOrigin::kAction,
                                 {[](const std::string& host) {
                                      CConfig config;
                                      return OwnHostNames::Contains(config, host);
                                  },
                                  [] {
                                      CConfig config;
                                      return OwnHostNames::ConfiguredList(config);
                                  }});
}

// Refused with a page that says why, and the same in "Server.log" (one line
// per kind while the client repeats it).
int CHttpServer::RefuseAction(CConnection* connection, HttpRequestState& record, const std::string& reason) {
    const std::string body = "<html><head><title>Auftrag abgelehnt</title></head><body><h1>Auftrag abgelehnt</h1><p>" +
                             HtmlEscape(reason) + "</p></body></html>";
    std::string head;
    BuildResponseHeader(head, record.header.version >= 10 ? record.header.version : 10, 403,
                        static_cast<int64_t>(body.size()), "text/html; charset=iso-8859-1",
                        kExpires | kClose | kNoCache | kBlankLine, kNoTime);
    record.status = 403;
    record.state = State::kClose;
    if (!SendFiltered(connection, head.data(), head.size())) return 1;
    if (!SendFiltered(connection, body.data(), body.size())) return 1;
    record.bytes = static_cast<int64_t>(head.size() + body.size());
    CServer::LogRepeatedFailureOfKind("ISAPI", "client line", "Konfiguration: " + connection->peerAddress + ": " + reason);
    return 1;
}

void CHttpServer::TestRestart(HttpRequestState& record) {
    if (!record.restartAsked || !g_Server) return;
    record.restartAsked = false;
    g_Server->RequestRestart();
}

// Opens the mapped file; false when it can't be, after its answer is sent.
bool CHttpServer::OpenRecordFile(CConnection* connection, HttpRequestState& record) {
    record.file = std::make_unique<CStdFile>(record.path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (record.file->IsOpen()) return true;
    g_LogFile.AddLineText(kHttpError, "Can't open file. File: %.1024s", record.path.c_str());
    // The file is there: without a free descriptor it is no less so.
    if (record.file->GetLastError() == win::ERROR_TOO_MANY_OPEN_FILES) {
        record.file.reset();
        AnswerUnavailable(connection, record);
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        return false;
    }
    record.status = 404;
    record.bytes = SendMessagePage(connection, record.header.version, 404, "Messages\\PageNotFound.htm", g_HttpIsapi,
                                   record.header.IsFromOwnServer(), nullptr, nullptr);
    Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
    record.state = State::kClose;
    return false;
}

// Kept bytes are always those of a file that rides whole with its head.
static_assert(SmallFileCache::kLargestFile <= CHttpServer::kRidingFile);

int CHttpServer::OpenFile(CConnection* connection, HttpRequestState& record) {
    CHttpHeader& header = record.header;
    if (record.restartAsked) {
        const std::string pages = PagesAfterRestart(header, connection->localAddress);
        record.bytes = SendMessagePage(connection, header.version, record.status, "Messages\\server_restart.htm",
                                       g_HttpIsapi, false, pages.c_str(), nullptr);
        record.state = State::kClose;
        return 1;
    }
    // A filter sees each block it is given: only unfiltered answers carry kept bytes.
    const bool filtered = g_HttpIsapi && g_HttpIsapi->AnyFilterFor(win::SF_NOTIFY_SEND_RAW_DATA);
    SmallFileCache::Look look;
    const SmallFileCache::Bytes kept =
        filtered ? nullptr : SmallFileCache::Get().Find(record.path, StepActivity::CurrentRun(), look);
    if (!kept && !OpenRecordFile(connection, record)) return 1;
    const uint64_t size = kept ? kept->size() : record.file->SizeWhenOpened();
    const bool headOnly = IsHead(header);
    int64_t since = 0;
    int64_t length = -1;
    const std::string condition = header.GetHeader(CHttpHeader::Known::IfModifiedSince);
    const bool notModified = !condition.empty() && ParseIfModifiedSince(condition, since, length) &&
                             record.fileTime != 0 && since == record.fileTime &&
                             (length == -1 || static_cast<uint64_t>(length) == size);
    // An empty file goes out without a length: only the close ends it.
    const bool keep = WantsKeepAlive(header) && (notModified || headOnly || size > 0);
    record.closeAfterAnswer = !keep;
    const bool body = !notModified && (kept || !record.file->IsEof()) && !headOnly;
    // Plain HTTP sends a file beyond kRidingFile straight from the file
    // unless a filter wants to see the bytes.
    const bool zeroCopy = body && !kept && !filtered && size > kRidingFile && connection->clientSocket.CanSendFile();
    // Otherwise the file's first block rides with the head where no filter
    // sees the two apart: one TLS record and one segment where a small file
    // took two. Room for both is taken at once.
    const bool firstBlockRides = body && !zeroCopy && !filtered;
    AnswerHead scratch;
    std::string& head = scratch.text;
    if (firstBlockRides) head.reserve(kHeadRoom + AskedBlockSize(size));
    const uint32_t flags = kBlankLine | kLastModified | (keep ? 0 : kClose);
    if (notModified) {
        record.status = 304;
        BuildResponseHeader(head, header.version, 304, 0, record.mime, flags, record.fileTime);
    } else {
        record.bytes = static_cast<int64_t>(size);
        if (connection->localPort == g_ConfigPort && record.mime == "text/html")
            record.mime += std::string("; charset=") + CLanguage::GetText(-1, "iso-8859-1");
        BuildResponseHeader(head, header.version, 200, static_cast<int64_t>(size), record.mime, flags,
                            record.fileTime);
    }
    if (zeroCopy) connection->clientSocket.BodyFollows();
    const uint32_t riding = firstBlockRides ? AppendRidingBytes(head, record, kept, look, size) : 0;
    if (!SendFiltered(connection, head.data(), head.size())) return 1;
    if (body) {
        record.zeroCopy = zeroCopy && connection->clientSocket.CanSendFile();
        record.fileSize = size;
        record.fileSent = riding;
        record.lastFileMove = StepActivity::Now();
        record.state = State::kSendFile;
        return SendFileBlock(connection, record);
    }
    return FileSent(connection, record);
}

// One byte more than is left of the said length, so that a short read shows
// the file's end without another read; never more than that length goes out.
uint32_t CHttpServer::AskedBlockSize(uint64_t size) { return static_cast<uint32_t>(std::min<uint64_t>(size + 1, kStepBuffer)); }

uint32_t CHttpServer::ReadBlock(CStdFile& file, char* out, uint64_t left) {
    file.Read(out, AskedBlockSize(left));
    return static_cast<uint32_t>(std::min<uint64_t>(file.GetReadCount(), left));
}

// The bytes that ride with the head: the kept ones, or the file's first
// block, offered for keeping when it is the whole file.
uint32_t CHttpServer::AppendRidingBytes(std::string& head, HttpRequestState& record, const SmallFileCache::Bytes& kept,
                                        const SmallFileCache::Look& look, uint64_t size) {
    if (kept) {
        head.append(*kept);
        return static_cast<uint32_t>(kept->size());
    }
    const uint32_t riding = AppendFirstBlock(head, *record.file, size);
    if (riding == size)
        SmallFileCache::Get().Keep(record.path, look, record.file->GetHandle(),
                                   std::string_view(head).substr(head.size() - riding));
    return riding;
}

uint32_t CHttpServer::AppendFirstBlock(std::string& head, CStdFile& file, uint64_t size) {
    const size_t headSize = head.size();
    head.resize(headSize + AskedBlockSize(size));
    const uint32_t count = ReadBlock(file, head.data() + headSize, size);
    head.resize(headSize + count);
    return count;
}

int CHttpServer::FileSent(CConnection* connection, HttpRequestState& record) {
    record.file.reset();
    if (!Notify(connection, win::SF_NOTIFY_END_OF_REQUEST)) return 1;
    record.state = State::kKeepAlive;
    return 1;
}

// As much of the file as the network takes now; a reader that takes
// nothing for the send time-out ends the connection as a waiting send would.
int CHttpServer::SendFileDirect(CConnection* connection, HttpRequestState& record) {
    const auto now = StepActivity::Now();
    bool moved = false;
    while (record.fileSent < record.fileSize) {
        const int64_t count = connection->clientSocket.SendFile(record.file->GetHandle(), static_cast<int64_t>(record.fileSent),
                                                                static_cast<int64_t>(record.fileSize - record.fileSent));
        // The answer's length is said: a file that has shrunk since can't fill it.
        if (count == CStdSocket::kFileEnded) throw CSocketError(win::WSAEINVAL, 0);
        if (count <= 0) break;
        record.fileSent += static_cast<uint64_t>(count);
        moved = true;
    }
    if (record.fileSent >= record.fileSize) return FileSent(connection, record);
    if (moved) {
        record.lastFileMove = now;
        if (record.dialUp) MarkDialUpActivity();
        return 1;
    }
    if (now - record.lastFileMove > CStdSocket::kSendTimeout) throw CSocketError(win::WSAETIMEDOUT, 0);
    connection->activity.WakeAt(record.lastFileMove + CStdSocket::kSendTimeout + std::chrono::milliseconds(1));
    return 1;
}

// Exactly the length the head said, as SendFileDirect: a file that grew
// since it was opened sends no byte more (the kept connection's next answer
// would follow them), and one that shrank ends the connection, whose client
// then sees the answer cut short instead of taking the next one for its rest.
int CHttpServer::SendFileBlock(CConnection* connection, HttpRequestState& record) {
    if (record.zeroCopy) return SendFileDirect(connection, record);
    if (record.fileSent >= record.fileSize) return FileSent(connection, record);
    char buffer[kStepBuffer];
    const uint32_t count = ReadBlock(*record.file, buffer, record.fileSize - record.fileSent);
    if (count == 0) throw CSocketError(win::WSAEINVAL, 0);
    record.fileSent += count;
    SendFiltered(connection, buffer, count);
    return 1;
}

int CHttpServer::SendChunks(CConnection* connection, HttpRequestState& record) {
    if (record.chunks.empty()) {
        if (!Notify(connection, win::SF_NOTIFY_END_OF_REQUEST)) return 1;
        record.state = State::kKeepAlive;
        return 1;
    }
    record.current = std::move(record.chunks.front());
    record.chunks.pop_front();
    if (!SendPieces(connection, record.current.data(), record.current.size())) return 1;
    record.current.clear();
    return 1;
}

int CHttpServer::StartForward(CConnection* connection, HttpRequestState& record) {
    // A forward is a relay: it holds one of the address's relay places, and
    // a client that holds its share is told the service is busy.
    record.forwardPlace = BoundedRelay::Admit(*connection);
    if (!record.forwardPlace) return AnswerUnavailable(connection, record);
    // The target's name is looked up off the worker, in the client's share.
    const uint64_t id = connection->id;
    record.forwardLookup = CHostResolver::Start(ParseTarget(record.root).host, connection->peerAddress,
                                                [id] { CServer::WakeFromAnyThread(id); });
    connection->timer.Restart();
    record.state = State::kForwardConnect;
    return 1;
}

int CHttpServer::ForwardConnect(CConnection* connection, HttpRequestState& record) {
    if (record.forwardLookup) return ForwardResolve(connection, record);
    const int connected = connection->secondSocket->IsConnected();
    const bool expired = connection->timer.Expired();
    if (connected == 1 && !expired) {
        record.state = State::kForwardSend;
        return 1;
    }
    if (connected == 0 && !expired) return 1;
    connection->secondSocket->Close();
    connection->secondSocket.reset();
    return AnswerUnavailable(connection, record);
}

int CHttpServer::ForwardResolve(CConnection* connection, HttpRequestState& record) {
    if (!record.forwardLookup->Done()) {
        if (connection->timer.Expired()) return AnswerUnavailable(connection, record);
        connection->activity.AwaitWake();
        return 1;
    }
    const auto lookup = std::move(record.forwardLookup);
    if (!lookup->Found()) return ForwardFailed(connection, record, "The target's name was not found.");
    const ForwardTarget target = ParseTarget(record.root);
    const std::string address = platform::FormatIPv4(lookup->Address());
    // A target outside the local networks needs the dial-up line.
    std::string adapter;
    record.forwardDialUp = !FindLocalAdapter(address, adapter);
    if (record.forwardDialUp && !DialOnDemand(0, 0, 0)) return AnswerUnavailable(connection, record);
    connection->secondSocket = std::make_unique<CStdSocket>();
    CStdSocket& socket = *connection->secondSocket;
    socket.Create(INADDR_ANY, 0, CStdSocket::kStream);
    if (target.tls) {
        socket.SetSSL(false);
        // Without TLS in this process the request would reach the target in the clear.
        if (!socket.sslOn) {
            connection->secondSocket.reset();
            return AnswerUnavailable(connection, record);
        }
    }
    // The certificate is judged against the name the host entry gives.
    if (socket.Connect(lookup->Address(), target.port, target.host) == 1) record.state = State::kForwardSend;
    return 1;
}

int CHttpServer::AnswerUnavailable(CConnection* connection, HttpRequestState& record) {
    record.status = 503;
    static const char kBody[] = "Service Unavailable";
    std::string answer;
    BuildResponseHeader(answer, record.header.version, 503, sizeof kBody - 1, "text/plain",
                        kBlankLine | kExpires | kClose | kNoCache, kNoTime);
    answer += kBody;
    // The answer is small enough for one piece.
    if (!SendFiltered(connection, answer.data(), answer.size())) return 1;
    record.bytes = static_cast<int64_t>(answer.size());
    record.state = State::kClose;
    return 1;
}

int CHttpServer::GuardForward(CConnection* connection, HttpRequestState& record,
                              int (CHttpServer::*step)(CConnection*, HttpRequestState&)) {
    try {
        return (this->*step)(connection, record);
    } catch (const CSocketError& error) {
        // Once the target's answer has begun, the client can only be cut off.
        if (record.bytes > 0) throw;
        return ForwardFailed(connection, record, error.GetErrorText());
    }
}

int CHttpServer::ForwardFailed(CConnection* connection, HttpRequestState& record, const std::string& reason) {
    g_LogFile.AddLineText(kHttpError, "Forward failed. %.1024s", reason.c_str());
    connection->secondSocket.reset();
    record.status = 502;
    const char* page = IsHead(record.header) ? nullptr : "Messages\\BadGateway.htm";
    record.bytes = SendMessagePage(connection, record.header.version, 502, page, g_HttpIsapi, true, nullptr, nullptr);
    record.state = State::kClose;
    return 1;
}

int CHttpServer::ForwardSend(CConnection* connection, HttpRequestState& record) {
    CHttpHeader& header = record.header;
    header.SetHeader("X-Forwarded-For:", connection->peerAddress.c_str());
    header.SetHeader("Host:", ParseTarget(record.root).host.c_str());
    header.BuildRequest(record.path);
    std::string request = record.path;
    request.append(header.GetBody(), header.GetBodyLength());
    connection->secondSocket->Send(request.data(), static_cast<int64_t>(request.size()));
    record.state = State::kForwardRelay;
    return 1;
}

int CHttpServer::ForwardRelay(CConnection* connection, HttpRequestState& record) {
    char buffer[kStepBuffer];
    int32_t count = connection->secondSocket->Read(buffer, kStepBuffer);
    if (count > 0) {
        if (record.forwardDialUp) MarkDialUpActivity();
        if (record.bytes == 0) record.status = AnswerStatus(std::string_view(buffer, static_cast<size_t>(count)));
        SendToClient(connection, buffer, count);
        record.bytes += count;
    }
    if (count == 0) {
        if (record.bytes == 0) return ForwardFailed(connection, record, "The target closed without an answer.");
        record.state = State::kClose;
        return 1;
    }
    count = connection->clientSocket.Read(buffer, kStepBuffer);
    if (count > 0) {
        connection->secondSocket->Send(buffer, count);
        if (record.forwardDialUp) MarkDialUpActivity();
    }
    if (count == 0) record.state = State::kClose;
    return 1;
}

// A connection whose answer said so is kept for the next request: bytes
// of it read together with this one are the next request's start, and
// without them the connection waits kKeepAliveIdle seconds for it. The
// record is cleared for the next request, not made anew.
int CHttpServer::KeepAlive(CConnection* connection, HttpRequestState& record) {
    // Body bytes nobody read would be taken for a request.
    if (record.closeAfterAnswer || record.bodyLeft > 0) {
        record.state = State::kCloseAfterRequest;
        return 1;
    }
    const std::string pending = record.header.GetBytesAfterBody();
    CleanUpConnectionParam(connection);
    const auto now = StepActivity::Now();
    // Filters see every record, the waiting one's end included.
    if (pending.empty() && !(g_HttpIsapi && g_HttpIsapi->AnyFilter())) {
        auto done = StateAs<HttpRequestState>(std::move(connection->state));
        connection->state = std::make_unique<HttpKeptConnection>(done->dialUp);
        RecycleHttpRequestState(std::move(done));
        connection->timer.Start(kKeepAliveIdle, now);
        return 1;
    }
    record.Clear();
    record.hostPort = g_HttpPort;
    if (pending.empty()) {
        record.idleKeepAlive = true;
        connection->timer.Start(kKeepAliveIdle, now);
    } else {
        // The next request gets its own time-out.
        connection->timer.Start(kRequestTimeout, now);
        record.header.Parse(pending.data(), pending.size());
    }
    return 1;
}

int CHttpServer::AwaitRequest(CConnection* connection, const HttpKeptConnection& kept) {
    char buffer[kStepBuffer];
    const int32_t count = connection->clientSocket.ReadUnlessDropped(buffer, kStepBuffer - 1);
    if (count == CStdSocket::kDropped) return 0;
    // Nothing yet: the read left the socket watched.
    if (count == -1 && !connection->timer.Expired(StepActivity::Now())) return 1;
    auto made = CreateHttpRequestState();
    made->dialUp = kept.dialUp;
    made->idleKeepAlive = true;
    HttpRequestState& record = *made;
    connection->state = std::move(made);
    const HeadRead first{buffer, count};
    return ReadHead(connection, record, &first);
}

int CHttpServer::Close(CConnection* connection, HttpRequestState& record) {
    TestRestart(record);
    if (!connection->clientSocket.GracefullShutDown()) return 1;
    Notify(connection, win::SF_NOTIFY_END_OF_NET_SESSION);
    return 0;
}

bool CHttpServer::SendFiltered(CConnection* connection, const char* data, size_t length) {
    return SendThroughFilters(g_HttpIsapi, connection, data, length, kStepBuffer) >= 0;
}

// A step buffer's worth at a time: what a raw-data filter is shown at once.
bool CHttpServer::SendPieces(CConnection* connection, const char* data, size_t length) {
    for (size_t offset = 0; offset < length; offset += kStepBuffer)
        if (!SendFiltered(connection, data + offset, std::min<size_t>(kStepBuffer, length - offset))) return false;
    return true;
}
