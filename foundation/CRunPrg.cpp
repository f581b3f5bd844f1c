/*
 * Runs one child program at a time and reports its fate in Windows terms. The constructors collect
 * program, arguments and environment; Start and StartInBackground check them in CanStart, hand
 * them to child_ and record the outcome through Started. A background start is completed by
 * SettleStart, which IsRunning calls, so the caller has to go on polling. exitCode_ holds a start
 * error, STILL_ACTIVE or the child's exit code in turn.
 */
#include "foundation/CRunPrg.h"

#include "foundation/StepActivity.h"
#include "platform/CommandLine.h"
#include "platform/FileSystem.h"
#include "platform/WinConstants.h"

#include <cerrno>
#include <filesystem>
#include <poll.h>
#include <unordered_map>
#include <unistd.h>

extern char** environ;

namespace {

// The list ends at a null pointer. Nothing is quoted, so a word with a blank in it, such as "a b",
// is open to being split afterwards.
std::string JoinWords(const char* const* words) {
    std::string line;
    for (; *words; ++words) {
        if (!line.empty()) line.push_back(' ');
        line += *words;
    }
    return line;
}

std::string_view VariableName(std::string_view entry) {
    // A leading '=' belongs to the name (Windows keeps per-drive folders so).
    auto equals = entry.find('=', 1);
    // "A=1" gives "A" and "=C:=x" gives "=C:"; an entry with no further '=' is a name as a whole.
    // The result points into the entry.
    return entry.substr(0, equals);
}

bool IsFolder(const std::string& path) {
    std::error_code ec;
    // With the error code overload, a path that can't be examined counts as no folder instead of
    // throwing.
    return std::filesystem::is_directory(path, ec);
}

uint32_t StartErrorCode(int err, const std::string& program) {
    if (err == ENOEXEC) return win::ERROR_BAD_EXE_FORMAT;
    return platform::WinErrorFromErrno(err, program);
}

} // namespace

CRunPrg::CRunPrg() { CopyProcessEnvironment(); }

CRunPrg::CRunPrg(const char* workingFolder, const char* const* arguments) {
    SetWorkingFolder(workingFolder);
    // Without a first word program_ stays empty, and CanStart then refuses with
    // ERROR_INVALID_PARAMETER.
    if (arguments && arguments[0]) {
        program_ = platform::NativePath(arguments[0]);
        argv_.push_back(program_);
        // Only the words after the program are joined and split again by Windows rules; the
        // program's path stays one argument even with blanks in it.
        for (auto& word : platform::SplitWindowsCommandLine(JoinWords(arguments + 1)))
            argv_.push_back(std::move(word));
    }
    CopyProcessEnvironment();
}

// Here the words are final: they are neither split again nor is the program's path converted.
CRunPrg::CRunPrg(const char* workingFolder, std::vector<std::string> argv) : argv_(std::move(argv)) {
    SetWorkingFolder(workingFolder);
    if (!argv_.empty()) program_ = argv_.front();
    CopyProcessEnvironment();
}

CRunPrg::~CRunPrg() = default;

void CRunPrg::SetWorkingFolder(const char* folder) {
    workingFolder_ = folder ? platform::NativePath(folder) : std::string();
}

void CRunPrg::AddEnvironmentString(const char* text, void* runner) {
    // The pointer must be a CRunPrg, as the cast can't check it.
    static_cast<CRunPrg*>(runner)->environment_.emplace_back(text);
}

void CRunPrg::CopyProcessEnvironment() {
    // Runs in each constructor, so strings added later stand behind the daemon's and win the
    // merge.
    for (char** entry = environ; entry && *entry; ++entry) environment_.emplace_back(*entry);
}

// Later strings replace earlier ones of the same name in place, so the child
// sees each name once and the caller's value wins over the daemon's.
std::vector<std::string> CRunPrg::MergedEnvironment() const {
    std::vector<std::string> merged;
    std::unordered_map<std::string_view, size_t> position;
    for (const auto& entry : environment_) {
        // The keys view the entries of environment_, not those of merged, whose strings move when
        // it grows. PATH=a, X=1, PATH=b comes out as PATH=b, X=1.
        auto [it, added] = position.emplace(VariableName(entry), merged.size());
        if (added)
            merged.push_back(entry);
        else
            merged[it->second] = entry;
    }
    return merged;
}

bool CRunPrg::CanStart() {
    exitCode_ = 0;
    startFailed_ = false;
    // One object drives one child, so a second start is refused while the first is held or still
    // starting.
    if (child_.IsHeld() || child_.IsStarting()) {
        exitCode_ = win::ERROR_INVALID_FUNCTION;
        return false;
    }
    if (program_.empty()) {
        exitCode_ = win::ERROR_INVALID_PARAMETER;
        return false;
    }
    // Told apart from a missing program, which the start itself can't do.
    if (!workingFolder_.empty() && !IsFolder(workingFolder_)) {
        exitCode_ = win::ERROR_DIRECTORY;
        return false;
    }
    return true;
}

bool CRunPrg::Started(int err) {
    if (err != 0) {
        exitCode_ = StartErrorCode(err, program_);
        return false;
    }
    // Stands until a failed background start or the child's exit replaces it.
    exitCode_ = win::STILL_ACTIVE;
    return true;
}

bool CRunPrg::Start() {
    // A refused check leaves child_ untouched; either way of failing leaves its reason in
    // exitCode_.
    return CanStart() && Started(child_.Start(program_, argv_, MergedEnvironment(), workingFolder_));
}

bool CRunPrg::StartInBackground() {
    // True only means that the start is under way; a later failure shows in startFailed_ and
    // exitCode_.
    return CanStart() && Started(child_.StartInBackground(program_, argv_, MergedEnvironment(), workingFolder_));
}

// False while the outcome is still open. True means settled, which includes a start that failed.
bool CRunPrg::SettleStart() {
    if (!child_.IsStarting()) return true;
    auto err = child_.FinishStart();
    if (!err) return false;
    startFailed_ = !Started(*err);
    return true;
}

uint32_t CRunPrg::WriteInput(const void* buffer, uint32_t length) {
    return static_cast<uint32_t>(child_.WriteInput(buffer, length));
}

bool CRunPrg::CloseInput() { return child_.CloseInput(); }

uint32_t CRunPrg::ReadOutput(void* buffer, uint32_t size) {
    return static_cast<uint32_t>(child_.ReadOutput(buffer, size));
}

// Tells the current step which handles to wait for. False means that nothing was registered, so
// the caller can't count on being woken.
bool CRunPrg::ReportWaits() const {
    StepActivity* step = StepActivity::Current();
    if (!step) return false;
    // Until the start is settled, its own handle is the only one awaited.
    if (child_.IsStarting()) {
        if (child_.StartHandle() < 0) return false;
        step->Await(child_.StartHandle(), POLLIN);
        return true;
    }
    if (child_.ExitHandle() < 0) return false;
    step->Await(child_.OutputHandle(), POLLIN);
    step->Await(child_.QueuedInputHandle(), POLLOUT);
    step->Await(child_.ExitHandle(), POLLIN);
    return true;
}

bool CRunPrg::IsRunning() {
    // A start still under way counts as running.
    if (!SettleStart()) return true;
    if (!child_.IsHeld()) return false;
    auto exitCode = child_.PollExit();
    // Tests whether there is a code at all, so an exit code of 0 also ends the run.
    if (!exitCode) return true;
    exitCode_ = *exitCode;
    return false;
}
