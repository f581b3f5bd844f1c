/*
 * Plays a dial-up line through files in one folder. Dial uses up the next scripted outcome and
 * creates the entry's .up file when a link results; the status, address and listing calls then
 * look at that file, and HangUp removes it. As the state is on disk and read anew at each call, a
 * test can change it between calls. The mutex keeps the calls that take it from mixing within one
 * dialer, but does not hold off a test that edits the files. A link is named after its entry.
 */
#include "platform/ScriptedDialer.h"

#include "platform/FileSystem.h"
#include "platform/PppDialer.h"
#include "platform/WinConstants.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

const char* const kUpSuffix = ".up";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty text, which the callers treat as nothing scripted.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text) {
    uint32_t error = 0;
    ReplaceFileContents(path, text, error);
}

} // namespace

ScriptedDialer::ScriptedDialer(std::string folder) : folder_(std::move(folder)) {}

bool ScriptedDialer::IsUsable() const {
    std::error_code ec;
    return std::filesystem::is_directory(folder_, ec);
}

std::string ScriptedDialer::File(const std::string& entry, const char* suffix) const {
    return folder_ + "/" + entry + suffix;
}

void ScriptedDialer::Record(const std::string& line) {
    std::ofstream out(folder_ + "/calls.log", std::ios::app);
    out << line << '\n';
}

// Takes the first non-empty line and writes back those after it: an empty line, "fail 5" and "ok"
// give "fail 5" and leave "ok". The file is rewritten rather than deleted, so the entry stays in
// ListEntries after its last outcome.
std::string ScriptedDialer::TakeNextOutcome(const std::string& entry) {
    std::string path = File(entry, ".dial");
    std::istringstream lines(ReadAll(path));
    std::string first, rest, line;
    while (std::getline(lines, line)) {
        if (first.empty() && !line.empty()) {
            first = line;
            continue;
        }
        if (!first.empty()) rest += line + "\n";
    }
    // With no outcome found there is nothing to use up, so no file is created for an entry that
    // has none.
    if (!first.empty()) WriteAll(path, rest);
    return first.empty() ? "ok" : first;
}

uint32_t ScriptedDialer::Dial(const DialRequest& request, std::string& link) {
    std::lock_guard<std::mutex> guard(lock_);
    link.clear();
    // The name becomes part of a file path, so it is checked before any file is touched; a refused
    // dial is not logged.
    if (!IsValidPeerName(request.entry)) return dial_error::kBadEntryName;
    Record("dial " + request.entry + " " + request.user);
    std::istringstream outcome(TakeNextOutcome(request.entry));
    // The defaults survive a short outcome, since a failed extraction at the end of the line
    // leaves the string as it was: "ok A" sets `local` to A and keeps the default server.
    std::string verb, local = kDefaultLocal, server = kDefaultServer;
    uint32_t code = 0;
    outcome >> verb;
    if (verb == "ok") {
        outcome >> local >> server;
        WriteAll(File(request.entry, kUpSuffix), local + " " + server + "\n");
        link = request.entry;
        return 0;
    }
    // Any verb but "ok" is a failure. A missing or unreadable code stays 0 and is answered as
    // kDialTimedOut, because 0 would mean success.
    outcome >> code;
    if (verb == "half") {
        WriteAll(File(request.entry, kUpSuffix), local + " " + server + "\n");
        // The link is handed out although the dial fails, so that the caller has something to hang
        // up.
        link = request.entry;
    }
    return code ? code : dial_error::kDialTimedOut;
}

uint32_t ScriptedDialer::HangUp(const std::string& link) {
    std::lock_guard<std::mutex> guard(lock_);
    // Logged before the checks, so a hang-up of an unknown link shows in the log too.
    Record("hangup " + link);
    if (!IsValidPeerName(link) || !FileExists(File(link, kUpSuffix))) return win::ERROR_INVALID_HANDLE;
    if (FileExists(File(link, ".hangup"))) {
        uint32_t code = 0;
        std::istringstream(ReadAll(File(link, ".hangup"))) >> code;
        // The presence of the file alone makes the hang-up fail; with no number in it the code is
        // kHangUpFailed.
        return code ? code : dial_error::kHangUpFailed;
    }
    std::error_code ec;
    std::filesystem::remove(File(link, kUpSuffix), ec);
    return 0;
}

uint32_t ScriptedDialer::GetStatus(const std::string& link, bool& connected) {
    std::lock_guard<std::mutex> guard(lock_);
    connected = IsValidPeerName(link) && FileExists(File(link, kUpSuffix));
    return connected ? 0 : win::ERROR_INVALID_HANDLE;
}

uint32_t ScriptedDialer::GetAddresses(const std::string& link, std::string& local, std::string& server) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!IsValidPeerName(link) || !FileExists(File(link, kUpSuffix))) return win::ERROR_INVALID_HANDLE;
    local = kDefaultLocal;
    server = kDefaultServer;
    // An empty or partly filled .up file leaves the defaults in place for what it lacks.
    std::istringstream(ReadAll(File(link, kUpSuffix))) >> local >> server;
    return 0;
}

uint32_t ScriptedDialer::ListActive(std::vector<ActiveLink>& links) {
    std::lock_guard<std::mutex> guard(lock_);
    links.clear();
    std::error_code ec;
    const std::string suffix = kUpSuffix;
    // A folder that can't be opened gives an end iterator, so the list stays empty and the answer
    // is still 0.
    for (const auto& item : std::filesystem::directory_iterator(folder_, ec)) {
        std::string name = item.path().filename().string();
        // The strict '>' skips a file named just ".up", which would give an empty entry name.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string entry = name.substr(0, name.size() - suffix.size());
            links.push_back({entry, entry});
        }
    }
    return 0;
}

} // namespace platform

namespace platform {

bool ScriptedDialer::ListEntries(std::vector<std::string>& names) {
    std::error_code ec;
    std::filesystem::directory_iterator folder(folder_, ec);
    if (ec) return false;
    const std::string suffix = ".dial";
    for (const auto& item : folder) {
        const std::string name = item.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name.substr(0, name.size() - suffix.size()));
    }
    // Directory order is unspecified; sorting makes the answer repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

} // namespace platform
