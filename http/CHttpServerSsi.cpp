// Server-parsed pages: the web server's side of the walk through a page. The
// processor (CSSInclude) evaluates the directives; here the literal text is
// copied, URLs of this server are fetched with a request to itself, commands
// run, and the assembled page goes out with one head carrying its length.
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpServer.h"
#include "http/HttpHeadEnd.h"
#include "platform/Clocks.h"
#include "platform/IsapiConstants.h"
#include "platform/ProgramSearch.h"
#include "server/CConnection.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using State = HttpRequestState;

// Pages that include pages: a page that includes itself ends here.
constexpr uint32_t kMaxIncludeDepth = 8;
// An included answer beyond this adds nothing.
constexpr size_t kMaxIncludeAnswer = 16u * 1024 * 1024;
constexpr uint64_t kCommandTime = 20;
constexpr size_t kMaxCommandWords = 49;
constexpr int kMaxDrainReads = 64;
constexpr uint32_t kBlock = CHttpServer::kStepBuffer;
const char* const kHttpError = "Http_Error.log";

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Copies literal text of the page into the output; with keep false the text
// is skipped. The file is left after the text.
void CopyText(HttpRequestState& record, uint64_t start, uint64_t length, bool keep) {
    CStdFile& file = *record.file;
    file.Seek(static_cast<int64_t>(start), win::FILE_BEGIN);
    if (!keep) return;
    std::vector<char> block(kBlock);
    while (length > 0 && !file.IsEof()) {
        const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(kBlock, length));
        file.Read(block.data(), wanted);
        const uint32_t count = file.GetReadCount();
        if (count == 0) break;
        CHttpServer::AppendChunk(record, block.data(), count);
        length -= wanted;
    }
}

void CopyToEnd(HttpRequestState& record, CStdFile& file) {
    std::vector<char> block(kBlock);
    while (!file.IsEof()) {
        file.Read(block.data(), kBlock);
        const uint32_t count = file.GetReadCount();
        if (count == 0) break;
        CHttpServer::AppendChunk(record, block.data(), count);
    }
}

// A page's URL relative to the including page's folder.
std::string ResolveUrl(const std::string& url, const std::string& pagePath) {
    if (!url.empty() && url[0] == '/') return url;
    const size_t slash = pagePath.rfind('/');
    return (slash == std::string::npos ? pagePath + "/" : pagePath.substr(0, slash + 1)) + url;
}

bool HasControlBytes(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

std::string OptionalField(CHttpHeader& header, const char* name) {
    const char* value = header.GetHeader(name);
    if (!*value) return {};
    return std::string(name) + " " + std::string(value).substr(0, 255) + "\r\n";
}

std::string Cut(const std::string& text, size_t length) { return text.substr(0, length); }

// The client the page is served to: on a request the server sent to itself,
// the client that request was made for.
struct ClientOrigin {
    std::string host;
    std::string address;
    std::string port;
};

ClientOrigin OriginOf(CConnection* connection, CHttpHeader& header) {
    ClientOrigin origin{CServerFunktion::HostNameOf(connection), connection->peerAddress, std::to_string(connection->peerPort)};
    if (SubRequestDepth(connection->peerAddress, connection->peerPort) == 0) return origin;
    auto take = [&](const char* field, std::string& value) {
        if (const char* forwarded = header.GetHeader(field); *forwarded) value = forwarded;
    };
    take("X-REMOTE_HOST:", origin.host);
    take("X-REMOTE_ADDR:", origin.address);
    take("X-REMOTE_PORT:", origin.port);
    return origin;
}

void LogCommandNotStarted(const CRunPrg& runner) {
    g_LogFile.AddLineInt(kHttpError, "Unable to start program. Error: %i", static_cast<int32_t>(runner.GetExitCode()));
}

} // namespace

bool CHttpServer::StartServerParsed(CConnection* connection, HttpRequestState& record) {
    record.ssi = std::make_unique<CSSInclude>();
    CSSInclude& ssi = *record.ssi;
    if (!ssi.ParseFile(record.path)) return false;
    ssi.SetWebRoot(record.root);
    // A folder that may run no programs runs none from its pages either.
    ssi.SetExecAllowed(AllowsExecCgi(record.accessLines));
    // "file" parameters obey the access files of the named file's folders,
    // as the sub-request of "virtual" does, with this request's login.
    ssi.SetFileGuard([root = record.root, user = record.user, password = record.password](const std::string& file) {
        AccessLines lines;
        std::string challenge;
        if (!ReadRealFolderAccess(root, file, lines)) return false;
        const int32_t login = DecideLogin(lines, user, password, challenge);
        return login == -1 || login == 1;
    });
    BuildCgiEnvironment(connection, &CSSInclude::AddEnvironmentString, &ssi);
    ssi.SetDocumentTime(record.fileTime);
    record.state = State::kSsiOpen;
    return true;
}

int CHttpServer::SsiOpen(CConnection* connection, HttpRequestState& record) {
    record.file = std::make_unique<CStdFile>(record.path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!record.file->IsOpen()) {
        g_LogFile.AddLineText(kHttpError, "Can't open file. File: %.1024s", record.path.c_str());
        record.status = 404;
        record.bytes = SendMessagePage(connection, record.header.version, 404, "Messages\\PageNotFound.htm",
                                       g_HttpIsapi, record.header.IsFromOwnServer(), nullptr, nullptr);
        record.state = State::kClose;
        return 1;
    }
    CopyText(record, record.ssi->GetTextStart(), record.ssi->GetTextLength(), true);
    record.state = State::kSsiDirective;
    return 1;
}

int CHttpServer::SsiDirective(CConnection* connection, HttpRequestState& record) {
    std::string buffer;
    int32_t kind = CSSInclude::kNothing;
    record.state = State::kSsiNextText;
    if (!record.ssi->ProcessDirective(buffer, kind)) return 1;
    switch (kind) {
    case CSSInclude::kInsertText: AppendChunk(record, buffer.data(), buffer.size()); break;
    case CSSInclude::kFetchUrl: return GuardInclude(connection, record, &CHttpServer::StartInclude);
    case CSSInclude::kRunCommand: StartCommand(connection, record, buffer); break;
    case CSSInclude::kUrlSize: InsertUrlFileInfo(connection, record, buffer, true); break;
    case CSSInclude::kUrlTime: InsertUrlFileInfo(connection, record, buffer, false); break;
    case CSSInclude::kInsertFile: {
        CStdFile file(buffer, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        if (file.IsOpen()) CopyToEnd(record, file);
        break;
    }
    default: break;
    }
    return 1;
}

// The include is a request to this server on the connection's own address
// and port (never the port the client named in its Host field), from a socket
// registered as the server's own, which also carries the nesting depth.
int CHttpServer::StartInclude(CConnection* connection, HttpRequestState& record) {
    const uint32_t depth = SubRequestDepth(connection->peerAddress, connection->peerPort);
    if (depth >= kMaxIncludeDepth) return 1;
    connection->secondSocket = std::make_unique<CStdSocket>();
    CStdSocket& socket = *connection->secondSocket;
    socket.Create(connection->localAddress, 0, CStdSocket::kStream);
    std::string address;
    uint16_t port = 0;
    socket.GetLocalAddress(address, port);
    record.subRequest.Issue(address, port, depth);
    if (connection->clientSocket.sslOn) {
        socket.SetSSL(false);
        socket.TrustOnlyOwnCertificate();
    }
    if (socket.Connect(connection->localAddress.c_str(), connection->localPort) == 1) {
        record.state = State::kSsiSend;
        return 1;
    }
    connection->timer.Restart();
    record.state = State::kSsiConnect;
    return 1;
}

void CHttpServer::EndInclude(CConnection* connection, HttpRequestState& record) {
    if (connection->secondSocket) connection->secondSocket->Close();
    connection->secondSocket.reset();
    record.subRequest.Release();
    record.authHeader.clear();
    record.state = State::kSsiNextText;
}

// A sub-request that the socket layer fails (a reset, a port that no longer
// serves our own certificate) adds nothing; the page goes on.
int CHttpServer::GuardInclude(CConnection* connection, HttpRequestState& record,
                              int (CHttpServer::*step)(CConnection*, HttpRequestState&)) {
    try {
        return (this->*step)(connection, record);
    } catch (const CSocketError& error) {
        g_LogFile.AddLineText(kHttpError, "Include failed. %.1024s", error.GetErrorText().c_str());
        EndInclude(connection, record);
        return 1;
    }
}

int CHttpServer::SsiConnect(CConnection* connection, HttpRequestState& record) {
    const int connected = connection->secondSocket->IsConnected();
    const bool expired = connection->timer.Expired();
    if (connected == 1 && !expired)
        record.state = State::kSsiSend;
    else if (connected == -1 || expired)
        EndInclude(connection, record);
    return 1;
}

int CHttpServer::SsiSend(CConnection* connection, HttpRequestState& record) {
    CHttpHeader& header = record.header;
    record.authHeader.clear();
    std::string url;
    int32_t kind = CSSInclude::kNothing;
    record.ssi->ProcessDirective(url, kind);
    url = ResolveUrl(url, header.GetPath());
    if (kind != CSSInclude::kFetchUrl || HasControlBytes(url) || url.find(' ') != std::string::npos) {
        EndInclude(connection, record);
        return 1;
    }
    const ClientOrigin origin = OriginOf(connection, header);
    const std::string documentName = record.path.substr(record.path.rfind('/') + 1);
    std::string request = "GET " + Cut(url, 1024) + " HTTP/1.0\r\n";
    request += "Host: " + Cut(header.GetHeader("Host:"), 255) + "\r\n";
    request += "User-Agent: " + Cut(header.GetHeader("User-Agent:"), 255) + CHttpHeader::kOwnServerMark + "\r\n";
    request += "X-Document_Name: " + Cut(documentName, 1024) + "\r\n";
    request += "X-Document_Uri: " + Cut(header.GetPath(), 1024) + "\r\n";
    request += "X-REMOTE_HOST: " + Cut(origin.host, 255) + "\r\n";
    request += "X-REMOTE_ADDR: " + Cut(origin.address, 128) + "\r\n";
    request += "X-REMOTE_PORT: " + Cut(origin.port, 255) + "\r\n";
    request += OptionalField(header, "Referer:") + OptionalField(header, "Authorization:") +
               OptionalField(header, "Cookie:") + "\r\n";
    connection->secondSocket->Send(request.data(), static_cast<int64_t>(request.size()));
    record.state = State::kSsiRead;
    return 1;
}

int CHttpServer::SsiRead(CConnection* connection, HttpRequestState& record) {
    char buffer[kStepBuffer];
    const int32_t count = connection->secondSocket->Read(buffer, kStepBuffer - 1);
    const bool expired = connection->timer.Expired();
    if (count > 0 && !expired) {
        if (record.authHeader.size() + static_cast<size_t>(count) > kMaxIncludeAnswer) {
            EndInclude(connection, record);
            return 1;
        }
        record.authHeader.append(buffer, static_cast<size_t>(count));
        connection->timer.Restart();
        return 1;
    }
    if (count < 0 && !expired) return 1;
    const std::string& answer = record.authHeader;
    const size_t blank = answer.find(' ');
    const bool failed = blank == std::string::npos || ReadDecimal(answer.c_str() + blank + 1) >= 400;
    // An answer without an empty line is taken whole, as a body alone; a
    // head that holds a bare CR has no end that every reader finds, and its
    // answer gives nothing.
    const HttpHeadEnd end = HttpHeadEnd::Of(answer);
    const bool brokenHead = end.Broken() && answer.compare(0, 5, "HTTP/") == 0;
    if (!failed && !brokenHead) {
        const size_t bodyStart = end.Found() ? end.After() : 0;
        if (bodyStart < answer.size()) AppendChunk(record, answer.data() + bodyStart, answer.size() - bodyStart);
    }
    EndInclude(connection, record);
    return 1;
}

// The command line is split at blanks into the program and its arguments;
// no shell sees it. A bare program name is looked up on PATH, a relative path
// is taken from the page's folder, where the program also runs.
void CHttpServer::StartCommand(CConnection* connection, HttpRequestState& record, const std::string& command) {
    std::vector<std::string> words;
    StrSplit(command, words, " ");
    std::erase_if(words, [](const std::string& word) { return word.empty(); });
    if (words.empty()) return;
    if (words.size() > kMaxCommandWords) {
        g_LogFile.AddLineInt(kHttpError, "Unable to start program. Error: %i",
                             static_cast<int32_t>(win::ERROR_INVALID_PARAMETER));
        return;
    }
    const std::string folder = FolderOf(record.path);
    if (words[0].find('/') == std::string::npos)
        words[0] = platform::FindProgramOnPath(words[0]).value_or(folder + "/" + words[0]);
    else if (words[0][0] != '/')
        words[0] = folder + "/" + words[0];
    record.runner = std::make_unique<CRunPrg>(folder.c_str(), std::move(words));
    if (!record.runner->StartInBackground()) {
        LogCommandNotStarted(*record.runner);
        record.runner.reset();
        return;
    }
    record.runner->CloseInput();
    connection->timer.Start(kCommandTime);
    record.state = State::kSsiExec;
}

int CHttpServer::SsiExec(CConnection* connection, HttpRequestState& record) {
    char buffer[kStepBuffer];
    auto readOutput = [&]() {
        const uint32_t count = record.runner->ReadOutput(buffer, kStepBuffer);
        if (count > 0) {
            AppendChunk(record, buffer, count);
            connection->timer.Restart();
        }
        return count > 0;
    };
    readOutput();
    if (record.runner->IsRunning()) {
        if (!connection->timer.Expired()) {
            record.runner->ReportWaits();
            return 1;
        }
        g_LogFile.AddLine(kHttpError, "Program canceled because of timeout.");
    } else if (record.runner->StartFailed()) {
        LogCommandNotStarted(*record.runner);
    } else {
        for (int reads = 0; reads < kMaxDrainReads && readOutput(); ++reads) {
        }
    }
    record.runner.reset();
    connection->timer.Start(kRequestTimeout);
    record.state = State::kSsiNextText;
    return 1;
}

void CHttpServer::InsertUrlFileInfo(CConnection* connection, HttpRequestState& record, const std::string& url,
                                    bool size) {
    std::string path = ResolveUrl(url, record.header.GetPath());
    path.erase(std::min(path.size(), path.find('?')));
    std::string pathInfo;
    std::string mapped;
    std::string ext;
    std::string root;
    AccessLines lines;
    std::string host = record.header.GetHeader("Host:");
    int64_t fileTime = 0;
    if (!MapUrl(connection, path, pathInfo, mapped, ext, root, &lines, host, connection->localPort == g_HttpsPort,
                fileTime))
        return;
    std::string text;
    if (size) {
        CStdFile file(mapped, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        if (!file.IsOpen() || !record.ssi->FormatSize(text, file.GetFileSize64())) return;
    } else if (!record.ssi->FormatTime(text, kStepBuffer, fileTime)) {
        return;
    }
    AppendChunk(record, text.data(), text.size());
}

int CHttpServer::SsiNextText(CConnection*, HttpRequestState& record) {
    CSSInclude& ssi = *record.ssi;
    ssi.DropElement();
    if (!ssi.HasElements()) {
        record.state = State::kSsiFinish;
        return 1;
    }
    CopyText(record, ssi.GetTextStart(), ssi.GetTextLength(), !ssi.IsOutputSuppressed());
    record.state = State::kSsiDirective;
    return 1;
}

int CHttpServer::SsiFinish(CConnection* connection, HttpRequestState& record) {
    CopyToEnd(record, *record.file);
    record.file.reset();
    if (record.hostPort == g_ConfigPort && record.mime == "text/html")
        record.mime += std::string("; charset=") + CLanguage::GetText(-1, "iso-8859-1");
    // An empty page's head has no length line, so its end is the connection's.
    // The page's head says "Connection: close".
    record.closeAfterAnswer = true;
    std::string head;
    BuildResponseHeader(head, record.header.version, 200, record.bytes, record.mime,
                        kBlankLine | kExpires | kClose | kLastModified, platform::WallSeconds());
    SendToClient(connection, head.data(), static_cast<int64_t>(head.size()));
    record.state = IsHeadRequest(record.header) ? State::kKeepAlive : State::kSendChunks;
    return 1;
}
