// ftp:// and gopher:// requests: the proxy holds the connection to the
// server and passes on what the fetcher makes of it.
#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/UrlCoding.h"
#include "http/CHttpServer.h"
#include "platform/IsapiConstants.h"
#include "proxy/CProxyServer.h"
#include "proxy/ProxyConnectionState.h"
#include "server/BoundedRelay.h"
#include "server/CConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using State = ProxyConnectionState;

// The literal is split after \xFC because a hex escape takes in every hex digit that follows, and
// the "c" of the next word would become part of it. The precision .2048 bounds the server's reply
// inside the text.
const char* const kFtpFailedText =
    "Die FTP-Verbindung wurde mit einem Fehler beendet !\r\nFolgender Fehlermeldung wurde vom Zielserver "
    "zur\xFC" "ckgeliefert:\r\n\r\n%.2048s\r\n";

bool IsConnectRequest(const CHttpHeader& header) { return std::strcmp(header.GetMethod(), "CONNECT") == 0; }

// Joins the two halves of the path again, so that the check and the fetcher work on the same
// string.
std::string FetcherPath(CHttpHeader& header) { return header.GetPath() + header.GetPathInfo(); }

} // namespace

// Returns -1 to let the request go on, otherwise the result of the error page. StartConnect asks
// only when no master proxy is used. The FTP path is tested decoded because StartFetcher hands it
// over decoded: a %0D%0A would pass unnoticed in its raw form. The gopher path is handed over raw
// and so tested raw.
int CProxyServer::CheckFetcherRequest(CConnection* connection, ProxyConnectionState& record) {
    CHttpHeader& header = record.header;
    const std::string& scheme = header.GetScheme();
    // A line break in a path, login or selector would end the command the
    // fetcher sends and start one of the client's choosing.
    if (scheme == "FTP" && !CFtpProxy::IsSafeRequest(UrlDecode(FetcherPath(header)), header.GetUserInfo()))
        return AnswerPage(connection, record, 400, "Messages\\BadRequest.htm", true);
    if (scheme == "GOPHER" && !CGopherProxy::IsSafeRequest(FetcherPath(header)))
        return AnswerPage(connection, record, 400, "Messages\\BadRequest.htm", true);
    // CONNECT is let through by its method, whatever scheme the header reports for it.
    if (scheme != "HTTP" && scheme != "FTP" && scheme != "GOPHER" && !IsConnectRequest(header))
        return AnswerPage(connection, record, 501, "Messages\\NotImplemented.htm", true);
    return -1;
}

// With a master proxy, an ftp or gopher URL is passed on as a request and needs no fetcher here.
// StartConnect may still clear useMasterProxy, so the answer is settled only after it.
bool CProxyServer::UsesFetcher(ProxyConnectionState& record) {
    if (record.useMasterProxy) return false;
    const std::string& scheme = record.header.GetScheme();
    return scheme == "FTP" || scheme == "GOPHER";
}

// Needs a connected secondSocket, whose peer address is read below, and a request for which
// UsesFetcher holds: whatever isn't FTP is taken for gopher.
int CProxyServer::StartFetcher(CConnection* connection, ProxyConnectionState& record) {
    CHttpHeader& header = record.header;
    connection->timer.Start(kRequestTimeout);
    if (header.GetScheme() == "FTP") {
        std::string server;
        uint16_t serverPort = 0;
        connection->secondSocket->GetPeerAddress(server, serverPort);
        // Only the value 1 turns passive mode on; any other setting leaves it off.
        const bool passive = CConfig().GetLong("PROXYSERVER", "PassivFtp") == 1;
        record.ftp = std::make_unique<CFtpProxy>(UrlDecode(FetcherPath(header)), record.host, record.port,
                                                 header.GetUserInfo(), passive);
        record.ftp->SetIconHost(kInternalHostName, g_ConfigPort);
        record.ftp->SetServerAddress(server);
        // Set after the fetcher exists, since FtpConversation dereferences record.ftp without a
        // test.
        record.state = State::kFtpConversation;
        return 1;
    }
    record.gopher = std::make_unique<CGopherProxy>(FetcherPath(header));
    record.gopher->SetIconHost(kInternalHostName, g_ConfigPort);
    record.state = State::kGopherRequest;
    return 1;
}

// Moves at most one buffer from the fetcher to the client. False means the caller must return at
// once: the send failed or a HEAD answer is done. True with count 0 means either that the fetcher
// had nothing or that the client still holds output, which callers tell apart with HoldsOutput.
template <class Fetcher>
bool CProxyServer::PassFetcherOutput(CConnection* connection, ProxyConnectionState& record, Fetcher& fetcher,
                                     int32_t& count) {
    count = 0;
    // A client that has not taken the last piece gets no further one yet.
    if (connection->clientSocket.HoldsOutput()) return true;
    char buffer[kStepBuffer];
    count = fetcher.ReadOutput(buffer, kStepBuffer);
    if (count <= 0) {
        // A negative result is levelled to 0, so callers need only compare with zero.
        count = 0;
        return true;
    }
    bool headEnded = false;
    if (std::strcmp(record.header.GetMethod(), "HEAD") == 0) {
        // For HEAD, count shrinks to what belongs to the head: if it ends after 180 of 500 bytes,
        // only those 180 go out.
        count = static_cast<int32_t>(record.fetcherHead.Feed(std::string_view(buffer, static_cast<size_t>(count))));
        headEnded = record.fetcherHead.Found();
    }
    if (!SendFiltered(connection, record, buffer, static_cast<size_t>(count))) return false;
    record.bytesSent += count;
    connection->timer.Restart();
    if (!headEnded) return true;
    // HEAD: the answer ends with its head; the fetch is not carried on.
    record.status = 200;
    Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
    record.state = State::kClose;
    return false;
}

// One step of the dialogue: take in what the server said, pass on finished output, then let the
// fetcher choose its next command. Called again until the state changes.
int CProxyServer::FtpConversation(CConnection* connection, ProxyConnectionState& record) {
    CFtpProxy& ftp = *record.ftp;
    CStdSocket& control = *connection->secondSocket;
    char buffer[kStepBuffer];
    const int32_t count = control.Read(buffer, kStepBuffer - 1);
    if (count == 0 || connection->timer.Expired()) {
        // After QUIT only the goodbye was missing: the answer stands.
        if (ftp.IsQuitting()) return FtpFinished(connection, record);
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
        return 1;
    }
    // A negative count means nothing was read this time; the step still goes on, as output may be
    // waiting.
    if (count > 0) {
        ftp.AddControlData(buffer, static_cast<size_t>(count));
        MarkDialUpActivity();
        connection->timer.Restart();
    }
    int32_t passed = 0;
    if (!PassFetcherOutput(connection, record, ftp, passed)) return 1;

    std::string command;
    std::string local;
    uint16_t localPort = 0;
    control.GetLocalAddress(local, localPort);
    // The sign of the result decides: 0 ends the dialogue, a positive value means command holds
    // something to send, a negative one that there is nothing to send yet.
    const int result = ftp.Step(command, local, connection->timer);
    // Each new state of the dialogue counts as progress of the connection.
    record.subStep = 100 + ftp.StateNumber();
    if (result == 0) return FtpFinished(connection, record);
    if (result > 0 && control.Send(command.data(), static_cast<int64_t>(command.size())) < 0) {
        record.state = State::kClose;
        return 1;
    }
    MarkDialUpActivity();
    return 1;
}

// Reached when Step reports the end, or when the control connection ends after QUIT. On success
// the connection stays open in kFtpOutput until the remaining output is drained.
int CProxyServer::FtpFinished(CConnection* connection, ProxyConnectionState& record) {
    CFtpProxy& ftp = *record.ftp;
    if (!ftp.HasFailed()) {
        record.status = 200;
        record.state = State::kFtpOutput;
        return 1;
    }
    record.state = State::kClose;
    if (ftp.HeadSent()) {
        // The browser already has a 200 head and part of the file: only the
        // close can tell it that the transfer broke off.
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        return 1;
    }
    // No head has gone out yet, so the failure can still be told with a proper status and a text
    // page.
    record.status = 502;
    std::string head;
    BuildResponseHeader(head, record.header.version >= 10 ? record.header.version : 10, 502, 0, "text/plain",
                        kExpires | kClose | kBlankLine, kNoTime);
    if (!SendFiltered(connection, record, head.data(), head.size())) return 1;
    const std::string reply = ftp.GetLastReply().substr(0, 2048);
    char text[4096];
    const int length = std::snprintf(text, sizeof text, CLanguage::GetText(400, kFtpFailedText), reply.c_str());
    // snprintf returns the length the full text would have had. For 5000, text holds only 4095
    // characters, and the minimum keeps the send inside the buffer.
    if (length > 0 && !SendFiltered(connection, record, text, std::min<size_t>(static_cast<size_t>(length), sizeof text - 1)))
        return 1;
    Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
    return 1;
}

// Drains what the fetcher still holds, one buffer a step. Zero bytes passed end the answer only if
// the client holds no output; otherwise the fetcher wasn't asked and may have more.
int CProxyServer::FtpOutput(CConnection* connection, ProxyConnectionState& record) {
    int32_t passed = 0;
    if (!PassFetcherOutput(connection, record, *record.ftp, passed)) return 1;
    if (passed == 0 && !connection->clientSocket.HoldsOutput()) {
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
    }
    return 1;
}

int CProxyServer::GopherRequest(CConnection* connection, ProxyConnectionState& record) {
    char buffer[kStepBuffer];
    const int32_t length = record.gopher->GetRequest(buffer, kStepBuffer);
    // An empty request and a failed send end alike: the connection closes without an answer page.
    if (length <= 0 || connection->secondSocket->Send(buffer, length) < 0) {
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
        return 1;
    }
    MarkDialUpActivity();
    connection->timer.Start(kRequestTimeout);
    record.state = State::kGopherData;
    return 1;
}

// Collects the reply and passes it on once the fetcher calls it complete. An end of data or a
// timeout moves to GopherOutput, which passes on the rest even if it never became complete.
int CProxyServer::GopherData(CConnection* connection, ProxyConnectionState& record) {
    CGopherProxy& gopher = *record.gopher;
    char buffer[kStepBuffer];
    // Reading waits for the client to take earlier output, so a slow client doesn't make data pile
    // up here.
    const int32_t count =
        BoundedRelay::ReadWhenDrained(*connection->secondSocket, connection->clientSocket, buffer, kStepBuffer - 1);
    if (count > 0) {
        gopher.AddData(buffer, static_cast<size_t>(count));
        MarkDialUpActivity();
        connection->timer.Restart();
    } else if (count == 0 || (count == -1 && connection->timer.Expired())) {
        // What came is all there is: passed on as far as it came.
        record.state = State::kGopherOutput;
    }
    if (!gopher.IsComplete()) return 1;
    // While IsNotMenu holds, the state stays and reading and passing on take turns; otherwise only
    // output is left to do.
    if (!gopher.IsNotMenu()) record.state = State::kGopherOutput;
    int32_t passed = 0;
    // The status becomes 200 only when bytes have really gone to the client.
    if (PassFetcherOutput(connection, record, gopher, passed) && passed > 0) record.status = 200;
    return 1;
}

// Works as FtpOutput does, but also sets the status, because a reply cut short may arrive here
// with nothing passed on before.
int CProxyServer::GopherOutput(CConnection* connection, ProxyConnectionState& record) {
    int32_t passed = 0;
    if (!PassFetcherOutput(connection, record, *record.gopher, passed)) return 1;
    if (passed > 0) {
        record.status = 200;
    } else if (!connection->clientSocket.HoldsOutput()) {
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
    }
    return 1;
}
