#pragma once
// One running extension call. Its address is the control block's ConnID,
// through which every callback reaches the connection, the request and the
// host. The record owns copies of everything the control block points to,
// because a call left pending may outlive its request.
#include "http/HttpHeadEnd.h"
#include "http/IsapiTypes.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CConnection;
class CHttpIsapi;
struct HttpRequestState;
struct IsapiModule;

struct IsapiCall {
    IsapiModule* module = nullptr;
    CConnection* connection = nullptr;
    HttpRequestState* request = nullptr;
    win::EXTENSION_CONTROL_BLOCK controlBlock{};
    // Set by HSE_REQ_DONE_WITH_SESSION.
    std::atomic<bool> done{false};
    CHttpIsapi* host = nullptr;
    bool chunked = false;
    // The head written to the client so far: sent once its empty line was.
    HttpHeadEnd head;
    bool sendFailed = false;

    // What the control block points to.
    std::string method;
    std::string query;
    std::string pathInfo;
    std::string pathTranslated;
    std::string contentType;
    std::string data;

    // The host asks the call to end (stop or restart): waits give up.
    std::atomic<bool> abandon{false};
    // Seconds on the steady clock of the last exchange with the client.
    std::atomic<int64_t> lastActivity{0};
    // Held by every callback; once the call has let go of the connection
    // (detached), callbacks touch nothing but the record.
    std::recursive_mutex lock;
    bool detached = false;
};
