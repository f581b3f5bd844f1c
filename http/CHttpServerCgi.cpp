// CGI programs: the environment, feeding the request body, collecting the
// output until the program's head is complete, and relaying the answer.
#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "foundation/UrlCoding.h"
#include "http/CHttpServer.h"
#include "http/CgiHead.h"
#include "platform/IsapiConstants.h"
#include "platform/ProgramSearch.h"
#include "server/CConnection.h"
#include "server/ProcessGlobals.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using State = HttpRequestState;

constexpr uint64_t kDefaultExecutionTime = 30;
constexpr uint64_t kAfterHeadTime = 600;
// Output held while the head is awaited; beyond it the program is left to
// wait on its pipe until it times out.
constexpr uint64_t kMaxHeldOutput = 16u * 1024 * 1024;
// Reads of an ended program's pipe (held open by something it started).
constexpr int kMaxDrainReads = 64;
const char* const kHttpError = "Http_Error.log";
const char kTimeoutText[] = "Program canceled from Ixta-Server because of Timeout !\r\n";
const char kBareCrText[] = "Program's header refused from Ixta-Server: a CR that ends no line !\r\n";

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "User-Agent:" gives "HTTP_USER_AGENT="; false for a name that is no plain
// field name, which could not stand in an environment variable's name.
bool CgiFieldName(const char* field, std::string& name) {
    const size_t length = std::strlen(field);
    if (length < 2 || field[length - 1] != ':') return false;
    name = "HTTP_";
    for (size_t i = 0; i + 1 < length; ++i) {
        const char c = field[i];
        if (c >= 'a' && c <= 'z')
            name += static_cast<char>(c - 'a' + 'A');
        else if (c == '-')
            name += '_';
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
            name += c;
        else
            return false;
    }
    name += '=';
    return true;
}

std::string JoinChunks(HttpRequestState& record) {
    std::string output;
    for (const std::string& chunk : record.chunks) output += chunk;
    record.chunks.clear();
    return output;
}

} // namespace

bool CHttpServer::IsHeadRequest(const CHttpHeader& header) {
    const std::string method = header.GetMethod();
    return method.size() == 4 && StrCompareNoCase(method, "HEAD") == 0;
}

bool CHttpServer::IsCgiHeadComplete(const HttpRequestState& record) { return ChunksHoldCgiHeadEnd(record.chunks); }

bool CHttpServer::HasLocationHeader(const std::string& text) { return CgiHeadHasLocation(text); }

// The fields that carry the first client's data ("X-REMOTE_ADDR" ...) are
// believed only on the server's own sub-requests: from anyone else they would
// let a client name its own address. A "Proxy:" field never becomes
// HTTP_PROXY, which programs would take for their proxy setting.
void CHttpServer::BuildCgiEnvironment(CConnection* connection, CgiVariableSink callback, void* user) const {
    auto* record = connection->State<HttpRequestState>();
    CHttpHeader& header = record->header;
    const bool ownRequest = SubRequestDepth(connection->peerAddress, connection->peerPort) > 0;
    auto put = [&](const char* name, const std::string& value) {
        const std::string text = std::string(name) + value;
        callback(text.c_str(), user);
    };
    auto forwarded = [&](const char* field, const std::string& fallback) {
        const char* value = ownRequest ? header.GetHeader(field) : "";
        return *value ? std::string(value) : fallback;
    };
    CConfig config;
    const std::string script = platform::AbsolutePath(record->path);
    const std::string root = platform::AbsolutePath(record->root);
    const std::string& pathInfo = header.GetPathInfo();
    const std::string& query = header.GetQuery();
    const std::string& urlPath = header.GetPath();

    put("SERVER_NAME=", g_LocalHostName);
    put("SERVER_ADDR=", connection->localAddress);
    put("SERVER_PORT=", std::to_string(connection->localPort));
    put("SERVER_PORT_SECURE=", std::to_string(g_HttpsPort));
    char protocol[32];
    std::snprintf(protocol, sizeof protocol, "%1.1f", header.version / 10.0);
    put("SERVER_PROTOCOL=HTTP/", protocol);
    put("SERVER_SOFTWARE=Ixta-Server/", m_Version.GetFileVersion());
    std::string admin;
    config.GetValue("MAILPARAMETER", "RootUser", admin);
    put("SERVER_ADMIN=", admin);
    put("GATEWAY_INTERFACE=CGI/1.1", "");
    put("REMOTE_HOST=", forwarded("X-REMOTE_HOST:", HostNameOf(connection)));
    put("REMOTE_ADDR=", forwarded("X-REMOTE_ADDR:", connection->peerAddress));
    put("REMOTE_PORT=", forwarded("X-REMOTE_PORT:", std::to_string(connection->peerPort)));
    size_t index = header.GetFirstFieldIndex();
    while (const char* field = header.GetHeaderField(index)) {
        const char* value = header.GetHeaderField(index);
        std::string name;
        if (StrCompareNoCase(field, "Proxy:") == 0 && std::strlen(field) == 6) continue;
        if (CgiFieldName(field, name)) put(name.c_str(), value ? value : "");
    }
    put("HTTPS=", connection->localPort == g_HttpsPort ? "on" : "off");
    // Only a login that was checked names the user.
    if (record->authResult == 1) {
        const std::string authorization = header.GetHeader("Authorization:");
        if (size_t blank = authorization.find(' '); blank != std::string::npos)
            put("AUTH_TYPE=", authorization.substr(0, blank));
        put("REMOTE_USER=", record->user);
        put("REMOTE_PASSWORD=", record->password);
    }
    put("SCRIPT_NAME=", urlPath.substr(0, urlPath.rfind('/') + 1) + NameOf(script));
    put("DOCUMENT_ROOT=", root);
    put("SCRIPT_FILENAME=", script);
    put("HOME=", root);
    if (!pathInfo.empty()) put("PATH_INFO=", pathInfo);
    if (StrContainsNoCase(record->ext, "PHP"))
        put("PATH_TRANSLATED=", script);
    else
        put("PATH_TRANSLATED=", root + pathInfo);
    put("REQUEST_METHOD=", header.GetMethod());
    put("REQUEST_URI=", urlPath + pathInfo + (query.empty() ? "" : "?" + query));
    if (std::strcmp(header.GetMethod(), "POST") == 0) {
        put("CONTENT_LENGTH=", header.GetHeader("Content-Length:"));
        put("CONTENT_TYPE=", header.GetHeader("Content-Type:"));
    }
    put("QUERY_STRING=", query);
    std::vector<char> unescaped(query.begin(), query.end());
    unescaped.push_back('\0');
    FormDecodeInPlace(unescaped.data());
    put("QUERY_STRING_UNESCAPED=", unescaped.data());
    if (const std::string name = forwarded("X-Document_Name:", ""); !name.empty()) put("DOCUMENT_NAME=", name);
    if (const std::string uri = forwarded("X-Document_Uri:", ""); !uri.empty()) put("DOCUMENT_URI=", uri);
    put("REDIRECT_STATUS=1", "");
}

// The program gets an argument vector, no shell: the interpreter named in
// [EXECUTE] (a bare name is looked up on PATH) and the script, or the script
// alone, which must then be executable itself. It runs in the script's folder.
int CHttpServer::StartCgi(CConnection* connection, HttpRequestState& record, std::string interpreter) {
    CHttpHeader& header = record.header;
    const std::string script = platform::AbsolutePath(record.path);
    StrStripQuotes(interpreter);
    interpreter = platform::FileSystemText(interpreter);
    std::vector<std::string> argv;
    if (!interpreter.empty()) argv.push_back(platform::FindProgramOnPath(interpreter).value_or(interpreter));
    argv.push_back(script);
    record.runner = std::make_unique<CRunPrg>(FolderOf(script).c_str(), std::move(argv));
    record.cgiBodyLeft.reset();
    BuildCgiEnvironment(connection, &CRunPrg::AddEnvironmentString, record.runner.get());
    // The worker goes on while the spawner starts the program; CgiRunning
    // learns whether it started.
    if (!record.runner->StartInBackground()) return CgiNotStarted(connection, record);
    // The whole body that came with the head goes in; what the pipe cannot
    // take yet is queued by the runner.
    if (header.GetBodyLength() > 0) record.runner->WriteInput(header.GetBody(), static_cast<uint32_t>(header.GetBodyLength()));
    if (record.bodyLeft == 0) record.runner->CloseInput();
    const int64_t seconds = CConfig().GetLong("HTTPSERVER", "MaxExecutionTime");
    connection->timer.Start(seconds > 0 ? static_cast<uint64_t>(seconds) : kDefaultExecutionTime);
    record.state = State::kCgiRunning;
    return 1;
}

int CHttpServer::CgiNotStarted(CConnection* connection, HttpRequestState& record) {
    g_LogFile.AddLineInt(kHttpError, "Unable to start cgi-program. Error: %i",
                         static_cast<int32_t>(record.runner->GetExitCode()));
    record.runner.reset();
    record.status = 500;
    std::string head;
    BuildResponseHeader(head, record.header.version, 500, 0, "", kBlankLine | kExpires | kClose | kNoCache, kNoTime);
    record.state = State::kClose;
    SendPieces(connection, head.data(), head.size());
    return 1;
}

// Body bytes are read only while the program keeps up with them, and never
// beyond Content-Length: what follows belongs to the next request.
bool CHttpServer::FeedCgiBody(CConnection* connection, HttpRequestState& record) {
    if (record.bodyLeft == 0 || !record.runner || record.runner->GetQueuedInput() >= kStepBuffer) return true;
    char buffer[kStepBuffer];
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(kStepBuffer, record.bodyLeft));
    const int32_t count = connection->clientSocket.Read(buffer, wanted);
    if (count < 0) return true;
    if (count == 0) {
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
        return false;
    }
    uint32_t length = static_cast<uint32_t>(count);
    if (!Notify(connection, win::SF_NOTIFY_READ_RAW_DATA, buffer, &length, kStepBuffer)) return false;
    length = static_cast<uint32_t>(std::min<uint64_t>(length, record.bodyLeft));
    record.runner->WriteInput(buffer, length);
    record.bodyLeft -= length;
    if (record.bodyLeft == 0)
        record.runner->CloseInput();
    else
        connection->timer.Restart();
    return true;
}

bool CHttpServer::ReadCgiOutput(CConnection* connection, HttpRequestState& record) {
    char buffer[kStepBuffer];
    const uint32_t count = record.runner->ReadOutput(buffer, kStepBuffer);
    if (count == 0) return false;
    AppendChunk(record, buffer, WithinCgiLength(record, count));
    connection->timer.Restart();
    return true;
}

// Once the head has named the body's length, the client reads that many
// bytes and takes the next ones for the answer to its next request: more
// from the program is dropped, and the connection ends after the answer.
size_t CHttpServer::WithinCgiLength(HttpRequestState& record, size_t count) {
    if (!record.cgiBodyLeft) return count;
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(count, *record.cgiBodyLeft));
    *record.cgiBodyLeft -= kept;
    if (kept < count) record.closeAfterAnswer = true;
    return kept;
}

// The program's output has ended: a body short of its length ends the
// connection, or the client would wait for the rest and read the next
// answer as part of this one.
void CHttpServer::EndCgiBody(HttpRequestState& record) {
    if (record.cgiBodyLeft && *record.cgiBodyLeft > 0) record.closeAfterAnswer = true;
}

// The program has ended: what is left in its pipe, its exit code, and the
// request's own time-out again.
void CHttpServer::FinishCgi(CConnection* connection, HttpRequestState& record) {
    for (int reads = 0; reads < kMaxDrainReads && ReadCgiOutput(connection, record); ++reads) {
    }
    record.exitCode = static_cast<int32_t>(record.runner->GetExitCode());
    record.runner.reset();
    EndCgiBody(record);
    connection->timer.Start(kRequestTimeout);
}

int CHttpServer::CgiRunning(CConnection* connection, HttpRequestState& record) {
    const bool bodyPending = record.bodyLeft > 0;
    if (!FeedCgiBody(connection, record)) return 1;
    const bool bodyDone = bodyPending && record.bodyLeft == 0;
    const bool fresh = static_cast<uint64_t>(record.bytes) < kMaxHeldOutput && ReadCgiOutput(connection, record);
    if (record.runner->IsRunning()) {
        if (connection->timer.Expired()) return CgiTimedOut(connection, record);
        // The head goes out once the program has had the whole body; the
        // output is looked at again only when something has changed.
        if (record.bodyLeft > 0 || !(fresh || bodyDone) || !IsCgiHeadComplete(record)) {
            record.runner->ReportWaits();
            return 1;
        }
    } else {
        if (record.runner->StartFailed()) return CgiNotStarted(connection, record);
        FinishCgi(connection, record);
        if (!IsCgiHeadComplete(record)) {
            record.state = State::kCgiEnded;
            return 1;
        }
    }
    return SendCgiAnswer(connection, record, JoinChunks(record));
}

int CHttpServer::CgiTimedOut(CConnection* connection, HttpRequestState& record) {
    return CgiRefused(connection, record, "Cgi-Program canceled because of timeout. Cgi-Program: %.1024s",
                      kTimeoutText);
}

// The program's answer is not passed on: the program is ended, and the
// client gets a 500 with the reason.
int CHttpServer::CgiRefused(CConnection* connection, HttpRequestState& record, const char* logLine,
                            const char* text) {
    g_LogFile.AddLineText(kHttpError, logLine, record.path.c_str());
    record.runner.reset();
    connection->timer.Start(kRequestTimeout);
    record.chunks.clear();
    record.status = 500;
    std::string answer;
    BuildResponseHeader(answer, record.header.version, 500, 0, "text/plain",
                        kBlankLine | kExpires | kClose | kNoCache, kNoTime);
    answer += text;
    SendToClient(connection, answer.data(), static_cast<int64_t>(answer.size()));
    // Without a length the answer ends with the connection.
    record.closeAfterAnswer = true;
    if (!Notify(connection, win::SF_NOTIFY_END_OF_REQUEST)) return 1;
    record.state = State::kKeepAlive;
    return 1;
}

// The server's status line and fields go first unless the program wrote its
// own status line; the program's head follows. An answer whose head gives no
// length ends with the connection, so it says so.
int CHttpServer::SendCgiAnswer(CConnection* connection, HttpRequestState& record, const std::string& output) {
    CHttpHeader& header = record.header;
    const CgiHeadPlan plan = PlanCgiHead(output);
    if (plan.broken)
        return CgiRefused(connection, record,
                          "Cgi-Program sent a CR that ends no line in its header. Cgi-Program: %.1024s", kBareCrText);
    record.status = plan.status;
    const bool keep = plan.bodyLength && WantsKeepAlive(header);
    record.closeAfterAnswer = !keep;
    record.cgiBodyLeft = plan.bodyLength;
    if (plan.form != CgiHeadPlan::Form::OwnStatus) {
        std::string head;
        BuildResponseHeader(head, header.version, plan.status, 0, "", keep ? 0 : kClose, kNoTime);
        if (!SendPieces(connection, head.data(), head.size())) return 1;
    }
    if (!SendPieces(connection, output.data() + plan.textFrom, plan.headEnd - plan.textFrom)) return 1;
    if (IsHeadRequest(header)) {
        if (!Notify(connection, win::SF_NOTIFY_END_OF_REQUEST)) return 1;
        record.state = State::kKeepAlive;
        return 1;
    }
    const size_t body = WithinCgiLength(record, output.size() - plan.headEnd);
    if (!record.runner) EndCgiBody(record);
    if (!SendPieces(connection, output.data() + plan.headEnd, body)) return 1;
    if (record.runner) {
        connection->timer.Start(kAfterHeadTime);
        record.state = State::kCgiStreaming;
    } else {
        record.state = State::kSendChunks;
    }
    return 1;
}

int CHttpServer::CgiStreaming(CConnection* connection, HttpRequestState& record) {
    if (record.runner->IsRunning()) {
        if (connection->timer.Expired()) {
            g_LogFile.AddLineText(kHttpError, "Cgi-Program canceled because of timeout. Cgi-Program: %.1024s",
                                  record.path.c_str());
            record.runner.reset();
            EndCgiBody(record);
            connection->timer.Start(kRequestTimeout);
            record.state = State::kSendChunks;
            return 1;
        }
        ReadCgiOutput(connection, record);
        if (record.chunks.empty()) {
            record.runner->ReportWaits();
            return 1;
        }
        record.current = std::move(record.chunks.front());
        record.chunks.pop_front();
        SendToClient(connection, record.current.data(), static_cast<int64_t>(record.current.size()));
        record.current.clear();
        return 1;
    }
    FinishCgi(connection, record);
    if (record.exitCode != 0)
        g_LogFile.AddLineInt(kHttpError, "Cgi-Program terminatet with error. ErrorCode: %i", record.exitCode);
    record.state = State::kSendChunks;
    return 1;
}

// The program ended before the blank line that ends its head. Output that
// begins with a status line is a head that lacks only that blank line; any
// other output is the body of a plain answer.
int CHttpServer::CgiEnded(CConnection* connection, HttpRequestState& record) {
    CHttpHeader& header = record.header;
    g_LogFile.AddLineText(kHttpError, "Cgi-Program did not send header-termination (\\n\\n). Cgi-Program: %.1024s",
                          record.path.c_str());
    std::string output = JoinChunks(record);
    const uint32_t closing = kBlankLine | kExpires | kClose | kNoCache;
    record.closeAfterAnswer = true;
    std::string head;
    if (record.exitCode != 0) {
        g_LogFile.AddLineInt(kHttpError, "Cgi-Program terminatet with error. ErrorCode: %i", record.exitCode);
        if (!output.empty())
            BuildResponseHeader(head, header.version, 200, static_cast<int64_t>(output.size()), "text/plain", closing,
                                kNoTime);
        else {
            record.status = 500;
            BuildResponseHeader(head, header.version, 500, 0, "", closing, kNoTime);
        }
    } else if (output.empty()) {
        record.state = State::kSendChunks;
        return 1;
    } else if (StrCompareNoCase(output, "Status:") == 0 || StrCompareNoCase(output, "HTTP/1.") == 0) {
        if (output.back() != '\n') output += "\r\n";
        output += "\r\n";
        return SendCgiAnswer(connection, record, output);
    } else {
        BuildResponseHeader(head, header.version, record.status, static_cast<int64_t>(output.size()), "", closing,
                            kNoTime);
    }
    if (!SendPieces(connection, head.data(), head.size())) return 1;
    if (IsHeadRequest(header)) {
        if (!Notify(connection, win::SF_NOTIFY_END_OF_REQUEST)) return 1;
        record.state = State::kKeepAlive;
        return 1;
    }
    if (!output.empty()) record.chunks.push_back(std::move(output));
    record.state = State::kSendChunks;
    return 1;
}

