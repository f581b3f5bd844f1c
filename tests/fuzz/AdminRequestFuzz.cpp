// An administration request as the library reads it: the query or form
// body decoded into parameters, then dispatched against a small page folder.
// Without a same-origin header no change is ever written.
#include "FuzzFolder.h"
#include "admin/AdminHome.h"
#include "admin/CAdminRequest.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

struct Host {
    std::string body;
    size_t read = 0;
};

win::ISAPI_BOOL NoVariable(win::HCONN, char*, void*, uint32_t*) { return win::ISAPI_FALSE; }

win::ISAPI_BOOL Discard(win::HCONN, void*, uint32_t*, uint32_t) { return win::ISAPI_TRUE; }

win::ISAPI_BOOL ReadBody(win::HCONN connection, void* buffer, uint32_t* size) {
    Host& host = *static_cast<Host*>(connection);
    const size_t piece = std::min<size_t>(*size, host.body.size() - host.read);
    std::memcpy(buffer, host.body.data() + host.read, piece);
    host.read += piece;
    *size = static_cast<uint32_t>(piece);
    return win::ISAPI_TRUE;
}

win::ISAPI_BOOL Support(win::HCONN, uint32_t request, void*, uint32_t*, uint32_t*) {
    return request == win::HSE_REQ_IXTA_LOGIN_BLOCKED ? win::ISAPI_FALSE : win::ISAPI_TRUE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[PORTNUMBERS]\r\nConfigPort=2506\r\n");
    static const bool made = [&dir] {
        SetAdminHome(dir.Path());
        std::filesystem::create_directories(dir.File("admin/admin"));
        dir.Write("admin/admin/index.htm", "<html><!--#Item--><!--#load--></html>");
        return true;
    }();
    (void)made;
    if (size == 0) return 0;
    // The first byte picks GET or POST; the rest is the query or the body.
    const bool post = data[0] & 1;
    Host host;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string method = post ? "POST" : "GET";
    std::string query = post ? std::string() : text;
    if (post) host.body = text;
    win::EXTENSION_CONTROL_BLOCK block{};
    block.cbSize = sizeof block;
    block.ConnID = &host;
    block.lpszMethod = method.data();
    block.lpszQueryString = query.data();
    block.cbTotalBytes = static_cast<uint32_t>(host.body.size());
    block.GetServerVariable = NoVariable;
    block.WriteClient = Discard;
    block.ReadClient = ReadBody;
    block.ServerSupportFunction = Support;
    CAdminRequest request(&block);
    request.Dispatch();
    return 0;
}
