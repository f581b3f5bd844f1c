// ixta-ini: shows and changes "Ixta.ini" of a program folder, enciphered or
// not, with the key of IXTA_CRYPT_KEY like the daemon. It speaks the
// terminal's character set, as the daemon's console does; the file holds
// Latin-1, and names of files edited in by hand may be UTF-8.
#include "admin/ini/IniFileTool.h"
#include "foundation/StringHelpers.h"
#include "platform/ConsoleCharset.h"
#include "platform/FileSystem.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

void Say(const std::string& message) {
    std::fprintf(stderr, "ixta-ini: %s\n", platform::MessageToConsoleText(message).c_str());
}

int Finish(const std::string& error) {
    if (error.empty()) return 0;
    Say(error);
    return kFailed;
}

// The file's text as stored, for a copy or a pipe; on a terminal as it can
// show it. A UTF-8 terminal shows what the daemon reads: the UTF-8 of a
// hand-edited name as it is, Latin-1 as its letters (platform::FileSystemText).
void WriteDump(const std::string& text) {
    const std::string shown = isatty(STDOUT_FILENO) ? platform::MessageToConsoleText(text) : text;
    std::fwrite(shown.data(), 1, shown.size(), stdout);
}

// SECTION KEY VALUE as typed, in the file's Latin-1.
std::optional<std::vector<std::string>> FileWords(const std::vector<std::string>& typed, std::string& error) {
    std::vector<std::string> words;
    for (const std::string& word : typed) {
        std::optional<std::string> latin1 = platform::FromConsoleText(word);
        if (!latin1) {
            error = "refused: \"" + StrVisible(word) + "\" holds a character that Ixta.ini (Latin-1) can't hold";
            return std::nullopt;
        }
        words.push_back(std::move(*latin1));
    }
    return words;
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
        WriteDump(text);
    } else if (args[0] == "set" && args.size() == 4) {
        if (const auto words = FileWords({args[1], args[2], args[3]}, error))
            error = ini.Set((*words)[0], (*words)[1], (*words)[2], notes);
    } else {
        return Usage();
    }
    for (const std::string& note : notes) Say(note);
    return Finish(error);
}
