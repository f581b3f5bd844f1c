/*
 * Drives a CHttpIsapi host with real shared libraries: copies of a probe filter and of an echo
 * extension, placed in a directory of the test. The filter tests call the host's notification
 * entry directly on a connection without a client, then compare the log the probe wrote, the
 * request record and the values passed in. The extension tests put a loopback client on the same
 * connection, start a call and poll the request state until the call's thread has moved it on. Ini
 * file and environment variables have to be set before a host is built or a library loaded, since
 * they are taken up then. Loaded filters keep their settings per library copy, while counters and
 * disabled notifications belong to the request and start afresh with a new one.
 */
#include "http/CHttpIsapi.h"

#include "http/CHttpBaseFunktion.h"
#include "http/HttpRequestState.h"
#include "http/HttpTestSupport.h"
#include "http/IsapiFilterCall.h"
#include "platform/WinConstants.h"
#include "support/ThreadsCannotStart.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

using namespace win;

namespace {

using State = HttpRequestState;

// Has to match HttpPort in Ports(), or requests would count as arriving on a port that is neither
// plain nor secure.
constexpr uint16_t kHttpPort = 18080;
// Has to match ConfigPort in Ports(), because the host recognises the administration port from the
// ini file.
constexpr uint16_t kConfigPort = 18506;

// One copy of the test filter, steered through its exported functions.
class Probe {
public:
    // Opening a path the host has already loaded gives a second reference to the same library, not
    // a second instance. What is set here is therefore seen by the filter the host calls.
    explicit Probe(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        set_ = reinterpret_cast<decltype(set_)>(dlsym(handle_, "ProbeSet"));
    }
    // Gives back this object's own reference only. A Probe is declared after its host and so goes
    // first, which leaves the unloading to the host.
    ~Probe() {
        if (handle_) dlclose(handle_);
    }
    // Hands over all five values each time, so an argument left out goes back to its default: a
    // later call without a disable mask also ends the disabling asked for by an earlier one.
    void Set(uint32_t answer, uint32_t disable = 0, int64_t rawCount = -1, const char* path = nullptr,
             bool fail = false) {
        set_(answer, disable, rawCount, path, fail);
    }

private:
    void* handle_;
    void (*set_)(uint32_t, uint32_t, int64_t, const char*, bool) = nullptr;
};

class CHttpIsapiTest : public ServerFixture {
protected:
    // Runs before each test builds its host, whose constructor reads the ini file. PROBE_REFUSE is
    // cleared because the environment belongs to the whole process and one of the tests leaves it
    // set.
    void SetUp() override {
        ServerFixture::SetUp();
        WriteIni(Ports());
        setenv("PROBE_LOG", dir.File("probe.log").c_str(), 1);
        unsetenv("PROBE_REFUSE");
        NewRequest();
    }
    static std::string Ports() {
        return "[PORTNUMBERS]\r\nHttpPort=18080\r\nHttpsPort=18443\r\nConfigPort=18506\r\n";
    }
    // A copy of a test library under a name of its own, so it loads as a library of its own.
    std::string Copy(const char* library, const std::string& name) {
        // copy_file without options throws if the target exists, so a name can be used only once
        // within a test.
        const std::string target = dir.File(name);
        std::filesystem::copy_file(std::string(ISAPI_FIXTURE_DIR) + "/" + library, target);
        return target;
    }
    // Loads a copy of the probe registered for the flags.
    std::string LoadProbe(CHttpIsapi& host, const std::string& name, uint32_t flags) {
        const std::string path = Copy("probe.dll", name);
        // The variable is overwritten for each probe, so it must be set just before its own load.
        // Copies loaded earlier keep the flags they registered with.
        setenv("PROBE_FLAGS", std::to_string(flags).c_str(), 1);
        EXPECT_TRUE(host.LoadModule(path));
        return path;
    }
    // Replaces the whole request record, and with it the filter contexts, the disabled
    // notifications and the state. References and pointers taken from Record() before this call
    // must not be used afterwards.
    void NewRequest(const std::string& head = "GET /a/b.htm HTTP/1.1\r\nHost: x\r\n\r\n") {
        connection.state = CreateHttpRequestState();
        connection.localPort = kHttpPort;
        Record().header.Parse(head.data(), head.size());
    }
    State& Record() { return *connection.State<State>(); }
    // Reading also deletes the log, so each call returns just what was added since the last one,
    // and an empty string if no filter ran. An entry reads name, notification in hex, then the
    // count kept through the filter's context pointer: "a.dll:4000#2;" is the second call of a.dll
    // in this request.
    std::string ProbeLog() {
        const std::string log = dir.Read("probe.log");
        std::filesystem::remove(dir.File("probe.log"));
        return log;
    }
    // What data and extra point to depends on the notification: raw data takes the buffer and its
    // byte count, with size as the buffer's room; URL mapping takes a std::string; authentication
    // takes two strings, user and password.
    bool Notify(CHttpIsapi& host, uint32_t notification, void* data = nullptr, void* extra = nullptr,
                uint32_t size = 0) {
        return host.CallFilters(&connection, notification, data, extra, size);
    }

    // One connection serves the whole test. NewRequest swaps only the request state in it and
    // resets the local port, so a timer started earlier goes on counting for the next request. It
    // outlives the hosts, which are locals of the tests.
    CConnection connection{nullptr};
};

constexpr uint32_t kPreproc = SF_NOTIFY_PREPROC_HEADERS;

// The using declaration makes the inherited function public here, so the tests can call it
// directly.
struct RawFilter : CHttpBaseFunktion {
    using CHttpBaseFunktion::FilterRawData;
};

} // namespace

// The passes go from high to medium to low. b.dll has no order bit and falls into the low pass,
// where it comes after a.dll because it was loaded later; d.dll counts as a filter but is not
// called, as it registered for another notification.
TEST_F(CHttpIsapiTest, FiltersRunByPriorityThenListOrder) {
    CHttpIsapi host(false);
    LoadProbe(host, "a.dll", kPreproc | SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_ORDER_LOW);
    LoadProbe(host, "b.dll", kPreproc);
    LoadProbe(host, "c.dll", kPreproc | SF_NOTIFY_ORDER_MEDIUM);
    LoadProbe(host, "d.dll", SF_NOTIFY_LOG);
    EXPECT_EQ(host.GetFilterCount(), 4u);
    EXPECT_TRUE(Notify(host, kPreproc));
    // A filter with two order bits runs in both passes; its context pointer
    // lasts through the request.
    EXPECT_EQ(ProbeLog(), "a.dll:4000#1;c.dll:4000#1;a.dll:4000#2;b.dll:4000#1;");
    EXPECT_TRUE(Notify(host, SF_NOTIFY_LOG));
    EXPECT_EQ(ProbeLog(), "d.dll:200#1;");
    // Values that are no notification call nobody.
    EXPECT_TRUE(Notify(host, 0x10));
    EXPECT_EQ(ProbeLog(), "");
}

// The return value says whether the request goes on. A handled notification skips the remaining
// filters but returns true and leaves the state alone; a finished request returns false and moves
// the state to closing or to keep-alive.
TEST_F(CHttpIsapiTest, AnswersThatEndTheRequestOrTheNotification) {
    CHttpIsapi host(false);
    Probe first(LoadProbe(host, "first.dll", kPreproc | SF_NOTIFY_ORDER_HIGH));
    LoadProbe(host, "second.dll", kPreproc);

    first.Set(SF_STATUS_REQ_HANDLED_NOTIFICATION);
    EXPECT_TRUE(Notify(host, kPreproc));
    EXPECT_EQ(ProbeLog(), "first.dll:4000#1;");
    EXPECT_EQ(Record().state, State::kReadHead);

    first.Set(SF_STATUS_REQ_FINISHED);
    EXPECT_FALSE(Notify(host, kPreproc));
    EXPECT_EQ(Record().state, State::kClose);
    EXPECT_EQ(ProbeLog(), "first.dll:4000#2;");

    NewRequest();
    first.Set(SF_STATUS_REQ_FINISHED_KEEP_CONN);
    EXPECT_FALSE(Notify(host, kPreproc));
    EXPECT_EQ(Record().state, State::kKeepAlive);

    // While an extension runs, its thread alone moves the state.
    NewRequest();
    Record().state = State::kExtensionRunning;
    first.Set(SF_STATUS_REQ_FINISHED);
    EXPECT_FALSE(Notify(host, kPreproc));
    EXPECT_EQ(Record().state, State::kExtensionRunning);

    // Errors and unknown answers go on with the next filter.
    for (uint32_t answer : {SF_STATUS_REQ_ERROR, SF_STATUS_REQ_READ_NEXT, 12345u}) {
        NewRequest();
        // Throws away the entries left by the calls before, so that the comparison below sees this
        // round alone.
        ProbeLog();
        first.Set(answer);
        EXPECT_TRUE(Notify(host, kPreproc));
        EXPECT_EQ(ProbeLog(), "first.dll:4000#1;second.dll:4000#1;");
    }
}

// The mask the filter sets during one notification suppresses its later ones in the same request.
// The log call that follows adds no entry, and the first one after NewRequest is counted as #1
// again.
TEST_F(CHttpIsapiTest, DisabledNotificationsLastForTheRequest) {
    CHttpIsapi host(false);
    Probe probe(LoadProbe(host, "p.dll", kPreproc | SF_NOTIFY_LOG));
    probe.Set(SF_STATUS_REQ_NEXT_NOTIFICATION, SF_NOTIFY_LOG);
    Notify(host, kPreproc);
    Notify(host, SF_NOTIFY_LOG);
    EXPECT_EQ(ProbeLog(), "p.dll:4000#1;");
    NewRequest();
    probe.Set(SF_STATUS_REQ_NEXT_NOTIFICATION);
    Notify(host, SF_NOTIFY_LOG);
    EXPECT_EQ(ProbeLog(), "p.dll:200#1;");
}

TEST_F(CHttpIsapiTest, PortRules) {
    CHttpIsapi host(false);
    LoadProbe(host, "secure.dll", kPreproc | SF_NOTIFY_SECURE_PORT);
    LoadProbe(host, "both.dll", kPreproc | SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT);
    // A filter that asked for one kind of port is still called on the other.
    Notify(host, kPreproc);
    EXPECT_EQ(ProbeLog(), "secure.dll:4000#1;both.dll:4000#1;");
    // A port that is neither skips filters that asked for both.
    NewRequest();
    // Neither 18080 nor 18443, so both.dll, which named both kinds, matches neither. secure.dll
    // named one kind only and is not held to it.
    connection.localPort = 9999;
    Notify(host, kPreproc);
    EXPECT_EQ(ProbeLog(), "secure.dll:4000#1;");
    // The administration pages are never filtered.
    NewRequest();
    connection.localPort = kConfigPort;
    EXPECT_TRUE(Notify(host, kPreproc));
    EXPECT_EQ(ProbeLog(), "");
}

// A filter may grow outgoing bytes up to the room it is told of: that room is
// really there (a head or the last piece of a page is shorter), and what the
// filter leaves is what goes out.
TEST_F(CHttpIsapiTest, OutgoingBytesGrowWithinTheRoomTheFilterIsTold) {
    CHttpIsapi host(false);
    Probe probe(LoadProbe(host, "p.dll", SF_NOTIFY_SEND_RAW_DATA));
    const std::string head = "HTTP/1.1 200 OK\r\n";
    // The probe asks for 100000 bytes, more than either room, and the result is held to the room:
    // for 4096 that is the 17 bytes of the head and 4079 times 'x'. A count of 3 shortens the same
    // head to "HTT".
    for (const uint32_t room : {4096u, 65536u}) {
        probe.Set(SF_STATUS_REQ_NEXT_NOTIFICATION, 0, 100000);
        std::string bytes = head;
        ASSERT_TRUE(RawFilter::FilterRawData(&host, &connection, bytes, room));
        EXPECT_EQ(bytes, head + std::string(room - head.size(), 'x'));
        probe.Set(SF_STATUS_REQ_NEXT_NOTIFICATION, 0, 3);
        bytes = head;
        ASSERT_TRUE(RawFilter::FilterRawData(&host, &connection, bytes, room));
        EXPECT_EQ(bytes, "HTT");
    }
    // An answer that finishes the request also empties the string, so a caller has nothing left to
    // send.
    probe.Set(SF_STATUS_REQ_FINISHED);
    std::string bytes = head;
    EXPECT_FALSE(RawFilter::FilterRawData(&host, &connection, bytes, 4096));
    EXPECT_EQ(bytes, "");
}

TEST_F(CHttpIsapiTest, RecordsWrittenBack) {
    CHttpIsapi host(false);
    Probe probe(LoadProbe(host, "p.dll",
                          SF_NOTIFY_READ_RAW_DATA | SF_NOTIFY_URL_MAP | SF_NOTIFY_AUTHENTICATION));
    char bytes[8] = "abcdef";
    uint32_t count = 6;
    // Zero is a count like any other and is taken back: 6 becomes 0. That is why "leave the count
    // alone" is passed as -1 and not as 0.
    probe.Set(SF_STATUS_REQ_NEXT_NOTIFICATION, 0, 0);
    Notify(host, SF_NOTIFY_READ_RAW_DATA, bytes, &count, sizeof bytes);
    EXPECT_EQ(count, 0u);
    // A count beyond the buffer would read past it.
    probe.Set(SF_STATUS_REQ_NEXT_NOTIFICATION, 0, 100000);
    Notify(host, SF_NOTIFY_READ_RAW_DATA, bytes, &count, sizeof bytes);
    EXPECT_EQ(count, sizeof bytes);
    // An error answer takes nothing back.
    probe.Set(SF_STATUS_REQ_ERROR, 0, 3);
    Notify(host, SF_NOTIFY_READ_RAW_DATA, bytes, &count, sizeof bytes);
    EXPECT_EQ(count, sizeof bytes);

    std::string mapped = "www/a/b.htm";
    probe.Set(SF_STATUS_REQ_NEXT_NOTIFICATION, 0, -1, "www/elsewhere.htm");
    Notify(host, SF_NOTIFY_URL_MAP, &mapped);
    EXPECT_EQ(mapped, "www/elsewhere.htm");

    // The old name is far longer than the new one; comparing the whole string shows that nothing
    // of it remains behind "probe-user". The password, which the filter leaves as it is, must come
    // back unchanged.
    std::string user(400, 'u');
    std::string password = "pw";
    Notify(host, SF_NOTIFY_AUTHENTICATION, &user, &password);
    EXPECT_EQ(user, "probe-user");
    EXPECT_EQ(password, "pw");
}

TEST_F(CHttpIsapiTest, FailingFilterIsLoggedAndTheNextOneRuns) {
    CHttpIsapi host(false);
    Probe first(LoadProbe(host, "first.dll", kPreproc));
    LoadProbe(host, "second.dll", kPreproc);
    // The failure happens after the probe has written its log entry, so first.dll still shows up
    // for this call. The host returns true and goes on to second.dll.
    first.Set(SF_STATUS_REQ_NEXT_NOTIFICATION, 0, -1, nullptr, true);
    EXPECT_TRUE(Notify(host, kPreproc));
    first.Set(SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_TRUE(Notify(host, kPreproc));
    // The failed call's context pointer was not kept.
    EXPECT_EQ(ProbeLog(), "first.dll:4000#1;second.dll:4000#1;first.dll:4000#1;second.dll:4000#2;");
    EXPECT_TRUE(WaitForLog("Unbekannter Fehler aufgetreten in einer ISAPI Dll."));
}

TEST_F(CHttpIsapiTest, FilterLoadedAfterTheTablesWereMadeGetsItsEntries) {
    CHttpIsapi host(false);
    LoadProbe(host, "early.dll", kPreproc);
    Notify(host, kPreproc);
    EXPECT_EQ(Record().filterContexts.size(), 1u);
    // The late filter runs first because of its order bit, although its entries are added behind
    // the existing ones. early.dll keeps its context through the growth, as its count of 2 shows.
    LoadProbe(host, "late.dll", kPreproc | SF_NOTIFY_ORDER_HIGH);
    Notify(host, kPreproc);
    EXPECT_EQ(ProbeLog(), "early.dll:4000#1;late.dll:4000#1;early.dll:4000#2;");
    EXPECT_EQ(Record().filterContexts.size(), 2u);
    // One more than the number of filters: slot 0 is not a filter's mask, and the masks themselves
    // begin at slot 1.
    EXPECT_EQ(Record().filterMasks.size(), 3u);
}

TEST_F(CHttpIsapiTest, LoadingRules) {
    CHttpIsapi host(false);
    const std::string path = Copy("probe.dll", "p.dll");
    // A filter registered for no notification at all is still a loaded filter and is counted.
    setenv("PROBE_FLAGS", "0", 1);
    EXPECT_TRUE(host.LoadModule(path));
    // Loading the same path again succeeds without adding a record, so repeated loads do not make
    // a filter run twice.
    EXPECT_TRUE(host.LoadModule(path));
    EXPECT_EQ(host.GetFilterCount(), 1u);
    // Names are compared as written: another spelling is another record.
    EXPECT_TRUE(host.LoadModule(dir.Path() + "/./p.dll"));
    EXPECT_EQ(host.GetFilterCount(), 2u);
    // A filter is no extension, so no file extension maps to it.
    EXPECT_FALSE(host.LoadModule(path, "php"));

    EXPECT_FALSE(host.LoadModule(dir.File("missing.dll")));
    dir.Write("text.dll", "MZ no library");
    EXPECT_FALSE(host.LoadModule(dir.File("text.dll")));
    // Neither extension nor filter: released again.
    setenv("PROBE_REFUSE", "1", 1);
    EXPECT_FALSE(host.LoadModule(Copy("probe.dll", "refusing.dll")));
    EXPECT_EQ(host.GetFilterCount(), 2u);
}

TEST_F(CHttpIsapiTest, ConfiguredLibrariesAndMappedExtensions) {
    const std::string echo = Copy("echo.dll", "echo.dll");
    const std::string upper = Copy("echo.dll", "ECHO2.DLL");
    const std::string filter = Copy("probe.dll", "f.dll");
    setenv("PROBE_FLAGS", "0", 1);
    // The entries cover the edge cases: a missing filter file does not keep the others from
    // loading, a library name in capitals is accepted, and a program such as /bin/sh or a bare
    // ".dll" gives no mapping.
    WriteIni(Ports() + "[ISAPIFILTERHTTP]\r\nItem0=" + filter + "\r\nItem1=" + dir.File("missing.dll") +
             "\r\n[ISAPIFILTERPROXY]\r\nItem0=" + echo + "\r\n[EXECUTE]\r\nphp=" + echo + "\r\n.asp=" + echo +
             "\r\nup=" + upper + "\r\ncgi=/bin/sh\r\nx=.dll\r\n");
    CHttpIsapi host(false);
    EXPECT_EQ(host.GetFilterCount(), 1u);
    EXPECT_TRUE(host.IsMappedExtension(".php"));
    EXPECT_TRUE(host.IsMappedExtension("php"));
    // A dot is dropped from the extension asked for, but none is added. ".php" thus finds the key
    // "php", while "asp" does not find the key ".asp".
    EXPECT_TRUE(host.IsMappedExtension(".asp"));
    EXPECT_FALSE(host.IsMappedExtension("asp"));
    EXPECT_TRUE(host.IsMappedExtension(".up"));
    EXPECT_TRUE(host.IsMappedExtension(".PHP")) << "as the [EXECUTE] key is found";
    EXPECT_TRUE(host.IsMappedExtension(".Up"));
    EXPECT_FALSE(host.IsMappedExtension(".cgi"));
    EXPECT_FALSE(host.IsMappedExtension(".x"));
    // A mapping added later joins the loaded library.
    EXPECT_TRUE(host.LoadModule(echo, "new"));
    EXPECT_TRUE(host.IsMappedExtension(".new"));

    // The proxy's host loads its own filters and no extensions.
    CHttpIsapi proxy(true);
    // The proxy section names only echo.dll, an extension library, so no filter is counted.
    EXPECT_EQ(proxy.GetFilterCount(), 0u);
    EXPECT_FALSE(proxy.IsMappedExtension(".php"));
}

// A library a request's ".dll" loaded maps nothing until a mapping names it;
// from then on its extension is served by it.
TEST_F(CHttpIsapiTest, AMappingAddedToALibraryLoadedWithoutOneCounts) {
    const std::string echo = Copy("echo.dll", "echo.dll");
    WriteIni(Ports());
    CHttpIsapi host(false);
    EXPECT_TRUE(host.LoadModule(echo));
    EXPECT_FALSE(host.IsMappedExtension(".php"));
    // The library is already loaded, so this call only adds the mapping to its existing record.
    EXPECT_TRUE(host.LoadModule(echo, "php"));
    EXPECT_TRUE(host.IsMappedExtension(".php"));
    EXPECT_FALSE(host.IsMappedExtension(".asp"));
}

TEST_F(CHttpIsapiTest, HeaderCallbacks) {
    CHttpIsapi host(false);
    NewRequest("GET /a/b.dll/info?q HTTP/1.1\r\nHost: x\r\nUser-Agent: ua\r\n\r\n");
    // The callbacks are given nothing but the address of the context inside this record, and reach
    // connection, request and host from there. All three have to be filled in before the first
    // callback.
    IsapiFilterCall call{};
    call.connection = &connection;
    call.request = &Record();
    call.host = &host;
    auto* context = &call.context;
    char buffer[64];
    uint32_t size = sizeof buffer;
    EXPECT_TRUE(CHttpIsapi::FilterGetHeader(context, const_cast<char*>("url"), buffer, &size));
    EXPECT_STREQ(buffer, "/a/b.dll/info");
    // The size returned includes the terminating zero: 13 characters of path, without the query,
    // and one more.
    EXPECT_EQ(size, 14u);
    // Exactly enough for "ua" and its terminating zero, the smallest buffer that must still
    // succeed.
    size = 3;
    EXPECT_TRUE(CHttpIsapi::FilterGetHeader(context, const_cast<char*>("User-Agent:"), buffer, &size));
    EXPECT_STREQ(buffer, "ua");
    size = 4;
    EXPECT_TRUE(CHttpIsapi::FilterGetHeader(context, const_cast<char*>("Host:"), buffer, &size));
    EXPECT_STREQ(buffer, "x");
    size = sizeof buffer;
    // A name the request has no header for is no error: the call succeeds with an empty string.
    EXPECT_TRUE(CHttpIsapi::FilterGetHeader(context, const_cast<char*>("method"), buffer, &size));
    EXPECT_STREQ(buffer, "");

    EXPECT_TRUE(CHttpIsapi::FilterSetHeader(context, const_cast<char*>("URL"), const_cast<char*>("/new")));
    EXPECT_EQ(Record().header.GetPath(), "/new");
    // Adding a header that is already there replaces its value, so the old "Host: x" must be gone
    // from the rebuilt head.
    EXPECT_TRUE(CHttpIsapi::FilterAddHeader(context, const_cast<char*>("Host:"), const_cast<char*>("y")));
    EXPECT_STREQ(Record().header.GetHeader("Host:"), "y");
    std::string head;
    Record().header.BuildRequest(head);
    EXPECT_EQ(head.find("Host: x"), std::string::npos);
    // An empty value removes the header. The string built before still contained User-Agent, so
    // the check below also relies on BuildRequest replacing its content instead of appending.
    EXPECT_TRUE(CHttpIsapi::FilterSetHeader(context, const_cast<char*>("User-Agent:"), const_cast<char*>("")));
    Record().header.BuildRequest(head);
    EXPECT_EQ(head.find("User-Agent"), std::string::npos);
}

TEST_F(CHttpIsapiTest, OtherFilterCallbacks) {
    CHttpIsapi host(false);
    IsapiFilterCall call{};
    call.connection = &connection;
    call.request = &Record();
    call.host = &host;
    auto* context = &call.context;
    Record().SizeFilterTables(2);
    // Slot 0 holds the zero-based index of the filter being called, and the mask of filter i is in
    // slot i + 1. With index 1 the disabled notification lands in slot 2 and slot 1 stays 0.
    Record().filterMasks[0] = 1;
    EXPECT_TRUE(CHttpIsapi::FilterServerSupportFunction(context, SF_REQ_DISABLE_NOTIFICATIONS, nullptr,
                                                       SF_NOTIFY_LOG, 0));
    EXPECT_EQ(Record().filterMasks[2], SF_NOTIFY_LOG);
    EXPECT_EQ(Record().filterMasks[1], 0u);
    EXPECT_TRUE(CHttpIsapi::FilterServerSupportFunction(context, SF_REQ_SEND_RESPONSE_HEADER, nullptr, 0, 0));
    EXPECT_FALSE(CHttpIsapi::FilterServerSupportFunction(context, SF_REQ_SET_CERTIFICATE_INFO, nullptr, 0, 0));
    EXPECT_FALSE(CHttpIsapi::FilterServerSupportFunction(context, 9, nullptr, 0, 0));
    EXPECT_TRUE(CHttpIsapi::FilterAddResponseHeaders(context, const_cast<char*>("X: y\r\n"), 0));

    void* block = CHttpIsapi::FilterAllocMem(context, 100, 0);
    ASSERT_NE(block, nullptr);
    // The block is entered in the request's record, so it belongs to the request and not to the
    // filter.
    EXPECT_EQ(Record().filterAllocations.size(), 1u);

    connection.peerAddress = "10.1.2.3";
    char buffer[32];
    uint32_t size = sizeof buffer;
    EXPECT_FALSE(CHttpIsapi::FilterGetServerVariable(context, const_cast<char*>("server_name"), buffer, &size));
    // The reason for a failed callback is passed in errno, holding a Windows error code.
    EXPECT_EQ(errno, static_cast<int>(ERROR_NO_DATA));
    EXPECT_TRUE(CHttpIsapi::FilterGetServerVariable(context, const_cast<char*>("remote_addr"), buffer, &size));
    EXPECT_STREQ(buffer, "10.1.2.3");
}

// ---- extension calls ------------------------------------------------------------------

namespace {

// Adds the steps of an extension call: load the library, mark the request as running, start the
// call and wait for the state its thread sets.
class ExtensionCallTest : public CHttpIsapiTest {
protected:
    // Starts the call for the request on the loopback connection.
    void Start(CHttpIsapi& host, const std::string& library, const std::string& head) {
        NewRequest(head);
        connection.localPort = kHttpPort;
        Record().path = library;
        Record().ext = ".dll";
        ASSERT_TRUE(host.LoadModule(library));
        // Must be set before the call starts. Its thread may finish at once, and setting the state
        // afterwards would overwrite the final one and leave the test waiting.
        Record().state = State::kExtensionRunning;
        ASSERT_TRUE(host.ExecuteExtension(&connection));
    }
    bool WaitForState(int32_t state) {
        return WaitFor([&] { return Record().state == state; }, std::chrono::seconds(20));
    }
    // Runs one complete call and returns all the client received. The server side is closed first
    // because ReadAll needs the end of the stream. HTTP/1.0 is used, so the body comes without
    // chunk framing.
    std::string Call(CHttpIsapi& host, const std::string& library, const std::string& query) {
        LoopbackClient client(connection);
        Start(host, library, "GET /echo.dll?" + query + " HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(WaitForState(State::kExtensionDone));
        connection.clientSocket.Close();
        return client.ReadAll();
    }
};

} // namespace

TEST_F(ExtensionCallTest, ChunkedReplyIsCountedAndEndsTheWait) {
    CHttpIsapi host(false);
    LoopbackClient client(connection);
    Start(host, Copy("echo.dll", "echo.dll"), "GET /echo.dll HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitForState(State::kExtensionDone));
    connection.clientSocket.Close();
    const std::string answer = client.ReadAll();
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "4\r\none \r\n4\r\ntwo \r\n5\r\nthree\r\n0\r\n\r\n");
    // The count covers everything sent, head and chunk framing included, not just the 13 bytes of
    // body.
    EXPECT_EQ(Record().bytes, static_cast<int64_t>(answer.size()));
}

// Body bytes that come with the end of the head are framed like all later ones.
TEST_F(ExtensionCallTest, BodyBytesInTheWriteThatEndsTheHeadAreFramed) {
    // In the first case a line that looks like a header follows the empty line and is body:
    // "Content-Length: 9" with its line end is 19 bytes, hex 13, and the reply stays chunked.
    // Chunk sizes are hexadecimal.
    const struct {
        const char* query;
        const char* body; // behind the head's empty line
    } cases[] = {
        {"headbody", "13\r\nContent-Length: 9\r\n\r\n4\r\ntail\r\n0\r\n\r\n"},
        {"endbody", "4\r\nbody\r\n0\r\n\r\n"},
    };
    const std::string echo = Copy("echo.dll", "echo.dll");
    for (const auto& c : cases) {
        CHttpIsapi host(false);
        LoopbackClient client(connection);
        Start(host, echo, std::string("GET /echo.dll?") + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(WaitForState(State::kExtensionDone));
        connection.clientSocket.Close();
        const std::string answer = client.ReadAll();
        EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << c.query;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << c.query;
        EXPECT_EQ(Record().bytes, static_cast<int64_t>(answer.size())) << c.query;
    }
}

TEST_F(ExtensionCallTest, NoModuleFitsTheRequest) {
    CHttpIsapi host(false);
    NewRequest();
    // No file of this name exists, so the library cannot be loaded; the second attempt fails
    // because no mapping names ".php".
    Record().path = dir.File("nothing.dll");
    Record().ext = ".dll";
    EXPECT_FALSE(host.ExecuteExtension(&connection));
    Record().ext = ".php";
    EXPECT_FALSE(host.ExecuteExtension(&connection));
}

TEST_F(ExtensionCallTest, PendingCallEndsWithTheConnectionTimeOut) {
    CHttpIsapi host(false);
    const std::string echo = Copy("echo.dll", "echo.dll");
    {
        LoopbackClient client(connection);
        // Started before the request on purpose: the limit belongs to the connection, and the call
        // started next is measured against it.
        connection.timer.Start(1);
        Start(host, echo, "GET /echo.dll?forever=3500 HTTP/1.1\r\nHost: x\r\n\r\n");
        // Given up: the connection is closed, the answer was cut short.
        ASSERT_TRUE(WaitForState(State::kClose));
        connection.clientSocket.Close();
        const std::string answer = client.ReadAll();
        EXPECT_NE(answer.find("7\r\nstarted\r\n"), std::string::npos);
        // Without the final zero chunk the client can tell that the answer is incomplete.
        EXPECT_EQ(answer.find("0\r\n\r\n"), std::string::npos);
    }
    // The extension's write after that is refused; nothing of the old request is touched.
    connection.timer.Start(60);
    // The refused write happens at a time the test does not control, so new calls ask for its
    // result until "late:0" is reported.
    EXPECT_TRUE(WaitFor([&] { return Call(host, echo, "lateresult").find("late:0") != std::string::npos; },
                        std::chrono::seconds(20)));
}

TEST_F(ExtensionCallTest, HostWaitsForRunningCallsBeforeUnloading) {
    const std::string echo = Copy("echo.dll", "echo.dll");
    LoopbackClient client(connection);
    {
        CHttpIsapi host(false);
        Start(host, echo, "GET /echo.dll?slow=500 HTTP/1.0\r\n\r\n");
    }
    // No waiting here: leaving the block destroys the host, which returns only after the call has
    // ended. The file the library wrote on termination confirms that no call was running in it by
    // then.
    EXPECT_EQ(Record().state, State::kExtensionDone);
    EXPECT_EQ(dir.Read("echo.terminate"), "running=0 flags=2\n");
}

TEST_F(ExtensionCallTest, EndCallWaitsUntilTheCallLetsGo) {
    CHttpIsapi host(false);
    LoopbackClient client(connection);
    Start(host, Copy("echo.dll", "echo.dll"), "GET /echo.dll?pending HTTP/1.0\r\n\r\n");
    host.EndCall(&connection);
    // Checked without polling, because EndCall itself does the waiting.
    EXPECT_NE(Record().state, State::kExtensionRunning);
    host.EndCall(&connection); // no call: returns at once
}

// A call whose thread cannot start ends at once and leaves nothing running:
// the daemon goes on, and so does the host.
TEST_F(ExtensionCallTest, CallWhoseThreadCannotStartEnds) {
    CHttpIsapi host(false);
    const std::string echo = Copy("echo.dll", "echo.dll");
    ASSERT_TRUE(host.LoadModule(echo));
    NewRequest("GET /echo.dll?slow=1 HTTP/1.0\r\n\r\n");
    Record().path = echo;
    Record().ext = ".dll";
    {
        ThreadsCannotStart noThreads;
        EXPECT_FALSE(host.ExecuteExtension(&connection));
    }
    // The missing file shows that the extension was never entered. The normal call at the end then
    // runs on the same host and library.
    EXPECT_FALSE(std::filesystem::exists(dir.File("echo.slow")));
    host.EndCall(&connection); // no call left: returns at once
    EXPECT_NE(Call(host, echo, "length").find("\r\n\r\nhello"), std::string::npos);
}

TEST_F(ExtensionCallTest, DoubleQuotesLeaveTheTranslatedPath) {
    CHttpIsapi host(false);
    const std::string echo = Copy("echo.dll", "echo.dll");
    LoopbackClient client(connection);
    NewRequest("GET /echo.dll?var=PATH_TRANSLATED HTTP/1.0\r\n\r\n");
    // The module is chosen by the path as loaded; the extension sees it without quotes.
    const std::string quoted = "\"" + echo + "\"";
    // The quotes are part of the record's name, so the request path must carry them too for the
    // module to be found. They are removed from the path only after that choice.
    ASSERT_TRUE(host.LoadModule(quoted));
    Record().path = quoted;
    Record().ext = ".dll";
    Record().state = State::kExtensionRunning;
    ASSERT_TRUE(host.ExecuteExtension(&connection));
    ASSERT_TRUE(WaitForState(State::kExtensionDone));
    connection.clientSocket.Close();
    EXPECT_NE(client.ReadAll().find(":" + echo), std::string::npos);
    EXPECT_EQ(Record().path, echo);
}
