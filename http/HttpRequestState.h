#pragma once
// The web server's record of one connection: the request being read or
// answered and everything the state machine carries between its steps.
#include "foundation/CRunPrg.h"
#include "foundation/CStdFile.h"
#include "http/CSSInclude.h"
#include "http/SubRequests.h"
#include "http/CHttpHeader.h"
#include "http/IsapiFilterRequest.h"
#include "server/CHostResolver.h"
#include "server/ClientAddressLimit.h"
#include "server/ConnectionState.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct HttpRequestState : ConnectionState, IsapiFilterRequest {
    // State numbers of the request state machine.
    enum : int32_t {
        kReadHead = 0,
        kDispatch = 1,
        kOpenFile = 2,
        kSendFile = 3,
        kCgiRunning = 4,
        kCgiEnded = 5,
        kSendChunks = 6,
        kSsiOpen = 7,
        kSsiDirective = 8,
        kSsiConnect = 9,
        kSsiSend = 10,
        kSsiRead = 11,
        kSsiNextText = 12,
        kSsiFinish = 13,
        kCgiStreaming = 14,
        kSsiExec = 15,
        kForwardConnect = 16,
        kForwardSend = 17,
        kForwardRelay = 18,
        kExtensionRunning = 97,
        kExtensionDone = 98,
        kKeepAlive = 99,
        kClose = -1,
        kCloseAfterRequest = 100,
    };

    // An extension thread may move the state on while the worker waits.
    std::atomic<int32_t> state{kReadHead};
    CHttpHeader header;
    // The mapped file, or the mapping's result word ("Redirect", "Forward",
    // "Forbidden", "-1"); the forward relay's rebuilt request head.
    std::string path;
    // The mapped file's extension with its dot; the dispatch drops the dot.
    std::string ext;
    // The root the URL was mapped below, or the forward target.
    std::string root;
    // Last write of the mapped file, seconds since 1970 UTC.
    int64_t fileTime = 0;
    std::string mime;
    std::unique_ptr<CStdFile> file;
    // The running CGI program or exec command; deleting it ends the program.
    std::unique_ptr<CRunPrg> runner;
    int32_t exitCode = 0;
    // Request body bytes not yet read from the client.
    uint64_t bodyLeft = 0;
    // Bytes of a CGI answer's body still to send, once the program's head
    // has named its length.
    std::optional<uint64_t> cgiBodyLeft;
    // The answer's end is the connection's end (an answer without a length,
    // or one the client did not ask to keep the connection for): no further
    // request is served on the connection.
    bool closeAfterAnswer = false;
    // The record waits for the next request on a kept connection: its idle
    // time-out ends the connection without an answer.
    bool idleKeepAlive = false;
    // A plain-HTTP file goes out straight from the file: its size, the bytes
    // sent so far, and when bytes last moved (for the send time-out).
    bool zeroCopy = false;
    uint64_t fileSize = 0;
    uint64_t fileSent = 0;
    std::chrono::steady_clock::time_point lastFileMove{};
    // Output waiting to be sent, oldest first, and the piece being sent. A
    // list, since an empty one holds no memory: most requests queue nothing,
    // and a deque would allocate its blocks for every record made.
    std::list<std::string> chunks;
    std::string current;
    // Response bytes for the access log.
    std::atomic<int64_t> bytes{0};
    // Lines of the access files from the root down to the requested folder.
    std::vector<std::string> accessLines;
    // The processor of a server-parsed page.
    std::unique_ptr<CSSInclude> ssi;
    // Marks the include sub-request in flight as this server's own.
    SubRequestTicket subRequest;
    // The "WWW-Authenticate: " line of a 401 answer; the answer text of an
    // include sub-request.
    std::string authHeader;
    // Status for the access log.
    int32_t status = 200;
    // The Authorization value, then the decoded user name and password.
    std::string user;
    std::string password;
    // The client came in on the dial-up link's address.
    uint8_t dialUp = 0;
    // The forward target lies outside the local networks, behind the dial-up line.
    uint8_t forwardDialUp = 0;
    // The client address's relay place a forward holds (BoundedRelay::Admit).
    ClientAddressLimit::Slot forwardPlace;
    // The look-up of the forward's target while it runs.
    std::shared_ptr<CHostResolver::Lookup> forwardLookup;
    // The port named in the Host field.
    uint16_t hostPort = 0;
    // 1 login accepted, 0 refused, -1 none required.
    int32_t authResult = 0;
    // The restart page was mapped and its login, where one is required,
    // passed: the daemon restarts once the answer has gone.
    bool restartAsked = false;

    // Makes the record as a new one is, for the next request of its
    // connection or of another one; only `dialUp`, the connection's own, stays.
    // The head's and the strings' buffers keep their room (up to a usual
    // request's), so the next request is read and mapped without allocating.
    void Clear();

    int64_t ProgressMark() const override { return state; }
    // Reading a request head gets on only by reading bytes or by moving the
    // state on; later states (a program's pipes, say) may not show it.
    bool ShowsAllProgress() const override { return state == kReadHead; }
    bool ServesDialUpClient() const override { return dialUp != 0; }
    CHttpHeader& FilterHeader() override { return header; }
    std::string* FilterPath() override { return &path; }
    std::string& FilterUser() override { return user; }
    int32_t FilterStatus() const override { return status; }
    void SetFilterStatus(int32_t value) override { status = value; }
    int64_t BytesSent() const override { return bytes; }
    void AddBytesSent(int64_t count) override { bytes += count; }
    // While an extension runs, its thread alone moves the state on: a filter
    // that ends the request inside its writes makes that thread close.
    void FinishByFilter(bool keepConnection) override {
        if (state != kExtensionRunning) state = keepConnection ? kKeepAlive : kClose;
    }
};

// A fresh record: state 0, status 200, Host port the HTTP port. The
// thread's spare record is taken where there is one.
std::unique_ptr<HttpRequestState> CreateHttpRequestState();
// Clears a record that is done with and keeps it as the thread's spare
// (one per thread at most), for the next CreateHttpRequestState.
void RecycleHttpRequestState(std::unique_ptr<HttpRequestState> record);
