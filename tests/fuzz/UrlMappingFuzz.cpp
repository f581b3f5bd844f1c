// URL decoding and the mapping of a request path and Host field to a file
// below the web root. Whatever the URL, a file found lies inside the root.
#include "FuzzFolder.h"
#include "foundation/UrlCoding.h"
#include "http/CHttpServer.h"
#include "platform/PathLookup.h"
#include "server/CConnection.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// Builds one server over a small folder tree and maps a Host field and path taken from each input
// with it. The same input first goes through the URL and form decoders. The tree holds folders
// with access files and symbolic links, and a mapping that succeeds must lie inside the root it
// reports.
constexpr uint16_t kHttp = 8080;

// The server is made on the first call and kept for the whole process, so later inputs meet the
// same object and the same files.
CHttpServer& Server() {
    static std::unique_ptr<CHttpServer> server = [] {
        const TempDir& dir = FuzzFolder::Get("[HTTPSERVER]\r\nHttpBaseDir=www\r\nUseStdDokumente=1\r\n"
                                             "StdDokumente=index.htm\r\nDir1=docs,manual\r\n"
                                             "[HTTPHOST]\r\nshop=shop\r\n");
        for (const char* folder : {"www/sub", "www/private", "www/closed", "manual", "shop", "outside"})
            std::filesystem::create_directories(dir.File(folder));
        for (const char* file : {"www/index.htm", "www/sub/a.htm", "www/private/secret.txt", "www/closed/x.htm",
                                 "manual/m.htm", "shop/index.htm", "outside/secret.txt"})
            dir.Write(file, "x");
        dir.Write("www/private/.htaccess", "AuthType Basic\nrequire valid-user\n");
        dir.Write("www/closed/.htaccess", "deny from all\n");
        // One link leads to a folder beside the web root, the other to a file in a folder whose
        // .htaccess asks for a login.
        std::filesystem::create_directory_symlink(dir.File("outside"), dir.File("www/out"));
        std::filesystem::create_symlink(dir.File("www/private/secret.txt"), dir.File("www/link.txt"));
        g_HttpPort = kHttp;
        return std::make_unique<CHttpServer>(0, 0);
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CHttpServer& server = Server();
    const std::string text = FuzzText(data, size);
    if (UrlDecode(UrlEncode(text)) != text) std::abort();
    // The decoder gets a bare pointer and writes in place, so it works on a copy that ends at the
    // first zero byte; text itself is still needed below.
    std::string form = text.substr(0, text.find('\0'));
    FormDecodeInPlace(form.data());

    // The first line is the Host field, the rest the path.
    const size_t newline = text.find('\n');
    std::string host = newline == std::string::npos ? std::string() : text.substr(0, newline);
    std::string path = newline == std::string::npos ? text : text.substr(newline + 1);
    std::string pathInfo;
    // Cuts the path at the first slash after the first dot: "/a.cgi/x/y" becomes "/a.cgi" with
    // path info "/x/y".
    const size_t dot = path.find('.');
    if (dot != std::string::npos) {
        const size_t slash = path.find('/', dot);
        if (slash != std::string::npos) {
            pathInfo = path.substr(slash);
            path.erase(slash);
        }
    }
    CConnection connection(&server);
    connection.localPort = kHttp;
    std::string mapped, ext, root;
    CHttpServer::AccessLines lines;
    int64_t fileTime = 0;
    // A refused mapping is a fine outcome. An accepted one is held against the root MapUrl
    // reports, not against a fixed folder.
    if (server.MapUrl(&connection, path, pathInfo, mapped, ext, root, &lines, host, false, fileTime) &&
        !platform::IsInsideFolder(mapped, root))
        std::abort();
    return 0;
}
