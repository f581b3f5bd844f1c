/*
 * Dials, hangs up and reports PPP links by running the pon and poff commands and by reading the
 * link files in the run folder. A dial passes the entry name as the link name too, so one name
 * leads from the peer file to the link file, and from there to the process and its interface. No
 * link state is kept in the object: status and address queries read the link file afresh and look
 * for its interface in a new listing. Names are checked before they become part of a path or a
 * command line.
 */
#include "platform/PppDialer.h"

#include "platform/ChildProcess.h"
#include "platform/HostNames.h"
#include "platform/NetworkInterfaces.h"
#include "platform/WinConstants.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

const char* const kLinkFilePrefix = "ppp-";
const char* const kLinkFileSuffix = ".pid";
constexpr std::chrono::milliseconds kPollStep{100};

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Signal 0 is not delivered and only tests whether the process exists; EPERM means that it does,
// but under an account this one may not signal.
bool ProcessExists(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

const InterfaceAddress* FindInterface(const std::vector<InterfaceAddress>& all, const std::string& name) {
    for (const auto& item : all)
        if (item.name == name) return &item;
    return nullptr;
}

} // namespace

// A '/' or a dot folder would lead out of the folder the name is joined to, and a leading '-'
// would read as an option. Taken as unsigned, bytes from 0x80 up pass the test for control
// characters, so UTF-8 names are accepted.
bool IsValidPeerName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
    for (unsigned char c : name)
        if (c == '/' || c <= ' ' || c == 0x7F) return false;
    return true;
}

PppDialer::PppDialer(PppPaths paths) : paths_(std::move(paths)) {}

bool PppDialer::IsUsable() const { return IsExecutable(paths_.pon) && IsExecutable(paths_.poff); }

// Gives the command's exit status, or nothing with `error` set when it can't start or outlasts the
// limit; `error` stays untouched when there is a status.
std::optional<uint32_t> PppDialer::Run(const std::vector<std::string>& argv, std::chrono::seconds limit,
                                       uint32_t& error) const {
    ChildProcess child;
    if (child.Start(argv.front(), argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, {}) != 0) {
        error = dial_error::kCannotStart;
        return std::nullopt;
    }
    child.CloseInput();
    char sink[2048];
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The output is thrown away but still has to be read: a child whose output pipe is full
        // would block and not exit.
        while (child.ReadOutput(sink, sizeof sink) > 0) {
        }
        if (auto status = child.PollExit()) return status;
        std::this_thread::sleep_for(kPollStep);
    }
    child.Terminate();
    error = dial_error::kDialTimedOut;
    return std::nullopt;
}

std::optional<PppDialer::LinkFile> PppDialer::ReadLinkFile(const std::string& link) const {
    if (!IsValidPeerName(link)) return std::nullopt;
    std::ifstream in(paths_.run + "/" + kLinkFilePrefix + link + kLinkFileSuffix);
    LinkFile file;
    // Both fields have to be present, so an empty or half-written file counts as no link.
    if (!(in >> file.pid >> file.interfaceName)) return std::nullopt;
    return file;
}

uint32_t PppDialer::Dial(const DialRequest& request, std::string& link) {
    link.clear();
    if (!IsValidPeerName(request.entry)) return dial_error::kBadEntryName;
    if (!std::filesystem::is_regular_file(paths_.peers + "/" + request.entry)) return dial_error::kEntryNotFound;
    std::vector<std::string> argv = {paths_.pon, request.entry, "updetach", "linkname", request.entry};
    if (!request.user.empty()) argv.insert(argv.end(), {"user", request.user});
    uint32_t error = 0;
    auto status = Run(argv, paths_.dialLimit, error);
    // pppd may have got as far as its interface before it failed.
    if (ReadLinkFile(request.entry)) link = request.entry;
    if (!status) return error;
    // An exit status of 5 comes back as kPppExitBase + 5. `link` may be set even then, which lets
    // the caller hang up what was left behind.
    if (*status != 0) return dial_error::kPppExitBase + *status;
    link = request.entry;
    return 0;
}

uint32_t PppDialer::HangUp(const std::string& link) {
    auto file = ReadLinkFile(link);
    if (!file || !ProcessExists(file->pid)) return win::ERROR_INVALID_HANDLE;
    uint32_t error = 0;
    auto status = Run({paths_.poff, link}, paths_.hangUpLimit, error);
    if (!status) return error;
    return *status == 0 ? 0 : dial_error::kHangUpFailed;
}

uint32_t PppDialer::GetStatus(const std::string& link, bool& connected) {
    connected = false;
    auto file = ReadLinkFile(link);
    if (!file || !ProcessExists(file->pid)) return win::ERROR_INVALID_HANDLE;
    auto all = ListInterfaceAddresses();
    const InterfaceAddress* found = FindInterface(all, file->interfaceName);
    // A live process whose interface has no IPv4 address yet is no error: the call returns 0 with
    // `connected` false. `found` points into `all`, which has to outlive it.
    connected = found && found->up;
    return 0;
}

uint32_t PppDialer::GetAddresses(const std::string& link, std::string& local, std::string& server) {
    auto file = ReadLinkFile(link);
    if (!file) return win::ERROR_INVALID_HANDLE;
    auto all = ListInterfaceAddresses();
    const InterfaceAddress* found = FindInterface(all, file->interfaceName);
    if (!found) return win::ERROR_INVALID_HANDLE;
    local = FormatIPv4(found->address);
    server = FormatIPv4(found->peer);
    return 0;
}

uint32_t PppDialer::ListActive(std::vector<ActiveLink>& links) {
    links.clear();
    std::error_code ec;
    const std::string prefix = kLinkFilePrefix, suffix = kLinkFileSuffix;
    for (const auto& item : std::filesystem::directory_iterator(paths_.run, ec)) {
        std::string name = item.path().filename().string();
        // Prefix and suffix take 8 characters, so "ppp-.pid" is skipped for its empty link name,
        // while "ppp-office.pid" gives the 6 characters from position 4, "office".
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string link = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        bool connected = false;
        if (GetStatus(link, connected) == 0 && connected) links.push_back({link, link});
    }
    return 0;
}

} // namespace platform

namespace platform {

// Every peer file pppd could be asked to dial; backups and hidden files are no entries.
bool PppDialer::ListEntries(std::vector<std::string>& names) {
    std::error_code ec;
    std::filesystem::directory_iterator folder(paths_.peers, ec);
    if (ec) return false;
    for (const auto& item : folder) {
        const std::string name = item.path().filename().string();
        if (!IsValidPeerName(name) || name.front() == '.' || name.back() == '~') continue;
        if (item.is_regular_file(ec)) names.push_back(name);
    }
    // Folders are read in no set order; sorting makes the list repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

} // namespace platform
