#pragma once
// The HTML page the proxy answers for an ftp:// directory: a heading with
// the directory's URL, then one row per listing entry with an icon, a link,
// the size and the date, and a row leading one level up.
#include "proxy/FtpListEntry.h"

#include <cstdint>
#include <string>
#include <vector>

struct FtpDirectoryView {
    // The FTP server as the URL named it, and the URL's user information
    // (written before the host in every link).
    std::string host;
    uint16_t port = 21;
    std::string userInfo;
    // The directory's path from the login directory: "/" or "/a/b/".
    std::string currentPath;
    // The name under which browsers reach this server's own icons.
    std::string iconHost;
    std::vector<FtpListEntry> entries;
};

std::string BuildDirectoryPage(const FtpDirectoryView& view);
