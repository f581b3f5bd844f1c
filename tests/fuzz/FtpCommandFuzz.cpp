// The FTP command line as the server splits it, and the argument readers
// that turn it into an address or a path: a path never leaves the user's
// folder. No command that opens a connection is run.
#include "FuzzFolder.h"
#include "services/CFtpServer.h"
#include "services/FtpSessionState.h"

#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[FTPSERVER]\r\n");
    static const bool made = [&dir] {
        std::filesystem::create_directories(dir.File("home/sub"));
        std::filesystem::create_directories(dir.File("pub"));
        std::filesystem::create_directories(dir.File("outside"));
        dir.Write("home/a.txt", "a");
        std::filesystem::create_directory_symlink(dir.File("outside"), dir.File("home/out"));
        return true;
    }();
    (void)made;
    std::string line = FuzzText(data, size);
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\r'));
    const size_t blank = line.find(' ');
    const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);

    std::string address;
    uint16_t port = 0;
    CFtpServer::ParsePortArgument(argument, address, port);
    CFtpServer::SplitPath(argument);
    std::string name, folder;
    CFtpServer::SplitAtEquals(argument, name, folder);

    FtpSessionState record;
    record.baseFolder = dir.File("home");
    record.homeFolder = dir.File("home");
    record.virtualFolders = {"pub=" + dir.File("pub")};
    record.virtualPath = "/";
    if (auto mapped = CFtpServer::MapArgument(record, argument)) {
        std::string real;
        std::error_code error;
        if (std::filesystem::exists(mapped->path, error) &&
            CFtpServer::CheckPathInside(mapped->root, mapped->path, real) < 0)
            std::abort();
    }
    CFtpServer::ChangeDirectory(record, argument);
    CFtpServer::CurrentDirectory(record);
    return 0;
}
