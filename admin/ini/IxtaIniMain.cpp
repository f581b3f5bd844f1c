// ixta-ini: shows and changes "Ixta.ini" of a program folder, enciphered or
// not, with the key of IXTA_CRYPT_KEY like the daemon.
#include "admin/ini/IniFileTool.h"
#include "platform/FileSystem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Usage() {
    std::fputs("usage: ixta-ini [-C FOLDER] dump\n"
               "       ixta-ini [-C FOLDER] set SECTION KEY VALUE\n"
               "FOLDER is the daemon's program folder, which holds Ixta.ini (default: the current folder).\n",
               stderr);
    return kUsage;
}

int Finish(const std::string& error) {
    if (error.empty()) return 0;
    std::fprintf(stderr, "ixta-ini: %s\n", error.c_str());
    return kFailed;
}

// The daemon keeps its lock files in "Locks" below its program folder unless
// IXTA_LOCK_DIR names another place; this program stands in the same folder.
void UseLockFolderOf(const std::string& folder) {
    const char* configured = std::getenv("IXTA_LOCK_DIR");
    if (!configured || !*configured) setenv("IXTA_LOCK_DIR", (platform::AbsolutePath(folder) + "/Locks").c_str(), 1);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string folder = ".";
    if (args.size() >= 2 && args[0] == "-C") {
        folder = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return Usage();
    UseLockFolderOf(folder);
    const IniFileTool ini(folder);
    std::vector<std::string> notes;
    std::string error;
    if (args[0] == "dump" && args.size() == 1) {
        // What still reads of a damaged file goes out too: "dump > copy" keeps it.
        std::string text;
        error = ini.Dump(text, notes);
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else if (args[0] == "set" && args.size() == 4) {
        error = ini.Set(args[1], args[2], args[3], notes);
    } else {
        return Usage();
    }
    for (const std::string& note : notes) std::fprintf(stderr, "ixta-ini: %s\n", note.c_str());
    return Finish(error);
}
