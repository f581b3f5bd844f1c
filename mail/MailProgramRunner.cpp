/*
 * Turns a configured command line into a finished process run. The line is first cut into words
 * with their quotes left in, so placeholders are found and replaced inside single words and a
 * value's blanks can't split an argument. Running takes the finished argv, polls the program until
 * it ends or its time is up, and reports the result in one outcome. No state is kept between
 * calls.
 */
#include "mail/MailProgramRunner.h"

#include "foundation/CRunPrg.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/FileSystemNames.h"
#include "platform/WinConstants.h"

#include <algorithm>
#include <thread>

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(10);
constexpr uint32_t kOutputChunk = 2048;

void DrainOutput(CRunPrg& program) {
    char sink[kOutputChunk];
    while (program.ReadOutput(sink, sizeof sink) > 0) {
    }
}

} // namespace

// `start` marks the word's beginning while `pos` jumps past quoted parts, so blanks inside quotes
// don't end it: `a "b c" d` gives `a`, `"b c"` and `d`. Words are appended to `words`, and those
// cut before an unclosed quote stay there when this returns false.
bool MailProgramRunner::CutWords(const std::string& stored, CutRule rule, std::vector<std::string>& words) {
    const std::string line = platform::FileSystemText(stored);
    const bool keepEmpty = rule == CutRule::Scanner;
    size_t start = 0;
    size_t pos = 0;
    while (start < line.size()) {
        const size_t blank = line.find(' ', pos);
        const size_t quote = line.find('"', pos);
        // npos is the largest size_t: a missing quote never comes before a blank, and a missing
        // blank comes after any quote.
        if (quote < blank && (blank != std::string::npos || rule == CutRule::Scanner)) {
            const size_t closing = line.find('"', quote + 1);
            if (closing == std::string::npos) return false;
            pos = closing + 1;
            continue;
        }
        const size_t end = blank == std::string::npos ? line.size() : blank;
        if (end > start || keepEmpty) words.push_back(line.substr(start, end - start));
        // After the last word this is one past the line's size, which ends the loop.
        start = pos = end + 1;
    }
    return true;
}

std::string MailProgramRunner::WithoutQuotes(std::string word) {
    word.erase(std::remove(word.begin(), word.end(), '"'), word.end());
    return word;
}

size_t MailProgramRunner::Find(const std::string& word, std::string_view placeholder) {
    const auto at = std::search(word.begin(), word.end(), placeholder.begin(), placeholder.end(), [](char a, char b) {
        return StrUpperAscii(a) == StrUpperAscii(b);
    });
    return at == word.end() ? std::string::npos : static_cast<size_t>(at - word.begin());
}

bool MailProgramRunner::ReplaceFirst(std::string& word, std::string_view placeholder, const std::string& value) {
    const size_t at = Find(word, placeholder);
    if (at == std::string::npos) return false;
    word.replace(at, placeholder.size(), value);
    return true;
}

std::string MailProgramRunner::SafeAddress(const std::string& address) {
    const bool unsafe = address.empty() || address[0] == '-' ||
                        std::any_of(address.begin(), address.end(), [](char c) {
                            // Where char is signed, a UTF-8 byte above 0x7F would be negative and
                            // count as a control character.
                            const auto u = static_cast<unsigned char>(c);
                            return u <= ' ' || u == 0x7F || c == '"' || c == '\'' || c == '`';
                        });
    return unsafe ? "undefined" : address;
}

MailProgramRunner::Outcome MailProgramRunner::Run(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    Outcome outcome;
    if (argv.empty() || argv[0].empty()) {
        outcome.exitCode = win::ERROR_FILE_NOT_FOUND;
        return outcome;
    }
    // Must come before the folder is cut off: `bin\scan` becomes `bin/scan`, folder `bin`.
    std::replace(argv[0].begin(), argv[0].end(), '\\', '/');
    const size_t slash = argv[0].rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : argv[0].substr(0, slash);
    // The program is named from the daemon's folder, so a relative path
    // stays valid whatever folder the program then works in.
    CRunPrg program(folder.empty() ? nullptr : folder.c_str(), std::move(argv));
    if (!program.Start()) {
        outcome.exitCode = program.GetExitCode();
        return outcome;
    }
    outcome.started = true;
    const auto deadline = platform::SteadyNow() + limit;
    while (program.IsRunning()) {
        // Drained at each poll, so a talkative program isn't held up by unread output.
        DrainOutput(program);
        if (platform::SteadyNow() >= deadline) {
            outcome.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    DrainOutput(program);
    outcome.exitCode = program.GetExitCode();
    // A run cut off by the limit counts as timed out only, never as signalled too.
    outcome.signalled = !outcome.timedOut && program.EndedBySignal();
    return outcome;
}
