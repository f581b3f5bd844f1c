/*
 * Runs admin requests in the test process and records what they answer. A test fills a FakeHost's
 * fields, then Run builds the control block and dispatches a CAdminRequest on it; the library's
 * calls come back through static callbacks, which find their host by the connection handle and
 * append to its public fields. The fields must be filled before Block or Run, because the block
 * takes pointers and sizes from them at that moment. AdminFolder adds a temporary program folder
 * and loads its settings into the store that CConfig objects share.
 */
#pragma once
// A control block and host callbacks for driving CAdminRequest without the
// daemon: the request's method, query, body (part with the block, the rest
// through ReadClient), server variables, and what the library answers.
#include "admin/AdminHome.h"
#include "admin/CAdminRequest.h"
#include "foundation/CConfig.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

class FakeHost {
public:
    std::string method = "GET";
    std::string query;
    std::string withBlock;   // body bytes the host read with the head
    std::vector<std::string> reads; // further body pieces, one per ReadClient
    uint32_t total = 0;      // Content-Length
    bool readFails = false;
    std::map<std::string, std::string> variables;

    std::vector<std::string> statuses;
    std::string head;
    std::string body;
    std::map<uint32_t, int> guardCalls;
    bool blocked = false;
    std::vector<std::string> ownNames; // the names the daemon knows for its own addresses
    std::vector<std::string> logLines; // what the library asked the daemon to log

    // The block points into this object's strings, so neither they nor the host may change or move
    // while a request uses it.
    win::EXTENSION_CONTROL_BLOCK& Block() {
        block_ = {};
        block_.cbSize = sizeof block_;
        // The connection handle is the host itself; Of() turns it back in the callbacks.
        block_.ConnID = this;
        block_.lpszMethod = method.data();
        block_.lpszQueryString = query.data();
        block_.cbTotalBytes = total;
        // Bytes already at hand, against cbTotalBytes for the whole body. The request has to fetch
        // the difference through ReadClient.
        block_.cbAvailable = static_cast<uint32_t>(withBlock.size());
        block_.lpbData = reinterpret_cast<unsigned char*>(withBlock.data());
        block_.GetServerVariable = GetVariable;
        block_.WriteClient = WriteClient;
        block_.ReadClient = ReadClient;
        block_.ServerSupportFunction = Support;
        return block_;
    }

    // Splits the body as a host does: ten bytes with inBlock 4 give four in the block and one
    // further piece of six, with total at ten. By default the whole form is in the block.
    void Post(const std::string& form, size_t inBlock = std::string::npos) {
        method = "POST";
        total = static_cast<uint32_t>(form.size());
        withBlock = form.substr(0, std::min(inBlock, form.size()));
        if (withBlock.size() < form.size()) reads.push_back(form.substr(withBlock.size()));
    }

    void Login(const std::string& user, const std::string& password) {
        variables["AUTH_TYPE"] = "Basic";
        variables["AUTH_USER"] = user;
        variables["AUTH_PASSWORD"] = password;
    }

    // A page of the configuration port, posted to it (as `port`).
    void SameOrigin(int port = 2506) {
        // Host, origin and port have to agree for a change to be accepted; 2506 is also the
        // ConfigPort in AdminFolder's settings.
        variables["HTTP_HOST"] = "127.0.0.1:" + std::to_string(port);
        variables["HTTP_ORIGIN"] = "http://127.0.0.1:" + std::to_string(port);
        variables["SERVER_PORT"] = std::to_string(port);
    }

    uint32_t Run() {
        CAdminRequest request(&Block());
        return request.Dispatch();
    }

private:
    static FakeHost& Of(win::HCONN connection) { return *static_cast<FakeHost*>(connection); }

    static win::ISAPI_BOOL GetVariable(win::HCONN connection, char* name, void* buffer, uint32_t* size) {
        auto& vars = Of(connection).variables;
        const auto found = vars.find(name);
        if (found == vars.end()) return win::ISAPI_FALSE;
        // The terminating zero needs room too, and it is counted in the size returned.
        if (found->second.size() + 1 > *size) return win::ISAPI_FALSE;
        std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
        *size = static_cast<uint32_t>(found->second.size() + 1);
        return win::ISAPI_TRUE;
    }

    static win::ISAPI_BOOL WriteClient(win::HCONN connection, void* buffer, uint32_t* length, uint32_t) {
        // Appended, so a page sent in several writes reads as one text.
        Of(connection).body.append(static_cast<const char*>(buffer), *length);
        return win::ISAPI_TRUE;
    }

    static win::ISAPI_BOOL ReadClient(win::HCONN connection, void* buffer, uint32_t* size) {
        FakeHost& host = Of(connection);
        if (host.readFails) return win::ISAPI_FALSE;
        // Success with zero bytes means that no more body comes, unlike the failure above.
        if (host.reads.empty()) {
            *size = 0;
            return win::ISAPI_TRUE;
        }
        // One call uses up one piece, so pieces have to fit the caller's buffer.
        std::string piece = host.reads.front();
        host.reads.erase(host.reads.begin());
        *size = static_cast<uint32_t>(std::min<size_t>(*size, piece.size()));
        std::memcpy(buffer, piece.data(), *size);
        return win::ISAPI_TRUE;
    }

    static win::ISAPI_BOOL Support(win::HCONN connection, uint32_t request, void* buffer, uint32_t* size,
                                   uint32_t* dataType) {
        FakeHost& host = Of(connection);
        if (request == win::HSE_REQ_SEND_RESPONSE_HEADER) {
            // Statuses are collected, so a test comparing the list also notices a second response
            // head.
            host.statuses.emplace_back(static_cast<const char*>(buffer));
            // For this request the ISAPI passes the header text in the data type argument.
            host.head = reinterpret_cast<const char*>(dataType);
            return win::ISAPI_TRUE;
        }
        if (request == win::HSE_REQ_IXTA_OWN_NAME) {
            const std::string name = static_cast<const char*>(buffer);
            const bool own = std::find(host.ownNames.begin(), host.ownNames.end(), name) != host.ownNames.end();
            return own ? win::ISAPI_TRUE : win::ISAPI_FALSE;
        }
        if (request == win::HSE_REQ_IXTA_OWN_NAMES) {
            std::string names;
            for (const std::string& name : host.ownNames) names += (names.empty() ? "" : ",") + name;
            std::snprintf(static_cast<char*>(buffer), *size, "%s", names.c_str());
            *size = static_cast<uint32_t>(names.size());
            return win::ISAPI_TRUE;
        }
        if (request == win::HSE_REQ_IXTA_CLIENT_LOG_LINE) {
            host.logLines.emplace_back(static_cast<const char*>(buffer));
            return win::ISAPI_TRUE;
        }
        // Requests not answered above are counted by number, the question whether a login is
        // blocked included.
        host.guardCalls[request]++;
        if (request == win::HSE_REQ_IXTA_LOGIN_BLOCKED) return host.blocked ? win::ISAPI_TRUE : win::ISAPI_FALSE;
        return win::ISAPI_TRUE;
    }

    win::EXTENSION_CONTROL_BLOCK block_{};
};

// A program folder of its own with "Ixta.ini" and the "admin" folder.
class AdminFolder : public ::testing::Test {
protected:
    void SetUp() override {
        SetAdminHome(dir_.Path());
        // The 1 overwrites the folder an earlier test left in the environment.
        setenv("IXTA_LOCK_DIR", dir_.Path().c_str(), 1);
        WriteIni("[PORTNUMBERS]\r\nConfigPort=2506\r\n");
        SetAdminTables(noTables_);
    }
    // The tables are global to the process; a fixture that installed its own must not leave them
    // to the next test.
    void TearDown() override { SetAdminTables(noTables_); }

    void WriteIni(const std::string& text) {
        const std::string path = dir_.Write("Ixta.ini", text);
        // Loading by path makes the shared store hold the new text, which Value then reads through
        // a CConfig without a path.
        CConfig config(path.c_str());
        config.LoadFile();
    }

    void Put(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(dir_.File(name)).parent_path());
        dir_.Write(name, text);
    }

    std::string Value(const char* section, const char* key) {
        // Stays in place when the key is missing, which tells a missing key from an empty value.
        std::string out = "<none>";
        // Reads the store and not the file, so a change made on disk needs a LoadFile first.
        CConfig().GetValue(section, key, out);
        return out;
    }

    TempDir dir_;
    AdminTables noTables_{};
};
