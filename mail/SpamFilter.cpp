/*
 * Runs a configured command line against a fetched message and turns the program's exit code into
 * a spam verdict. Run picks the file to judge, either the stored message or a temporary copy of
 * the TOP reply, and RunOn fills the placeholders, starts the program through MailProgramRunner
 * and reads the outcome. The temporary copy belongs to a TopFile that lives until RunOn has
 * returned, so the program finds it for its whole run.
 */
#include "mail/SpamFilter.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/MailProgramRunner.h"
#include "platform/FileSystem.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* kServerLog = "Server.log";

// Deletes "Top.tmp" however the check ends.
class TopFile {
public:
    explicit TopFile(std::string path) : m_Path(std::move(path)) {}
    ~TopFile() {
        if (!m_Path.empty()) std::remove(m_Path.c_str());
    }
    TopFile(const TopFile&) = delete;
    TopFile& operator=(const TopFile&) = delete;

    bool Write(const std::string& text) {
        const int fd = ::open(m_Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            // An empty path tells the destructor to remove nothing, so a file this object could
            // not open is left alone.
            m_Path.clear();
            return false;
        }
        const bool written = platform::WriteAll(fd, text);
        // close may report a write error that came late, so it counts too; it stands first so that
        // the descriptor is closed even after a failed write.
        return ::close(fd) == 0 && written;
    }

private:
    std::string m_Path;
};

} // namespace

SpamFilter::SpamFilter() {
    CConfig config;
    std::string line;
    // Without a command line the other settings are not read, and the members keep their defaults,
    // which leave the filter off.
    if (!config.GetValue("SPAMSETTINGS", "Commandline", line)) return;
    m_CommandLine = line;
    m_CleanExitCode = config.GetLong("SPAMSETTINGS", "Returnvalue");
    m_LinesToDownload = config.GetLong("SPAMSETTINGS", "LinesToDownload");
    m_On = config.GetLong("SPAMSETTINGS", "UseExternalSpamFilter") != 0;
}

SpamFilter::SpamFilter(std::string commandLine, int64_t cleanExitCode, int64_t linesToDownload)
    : m_CommandLine(std::move(commandLine)), m_CleanExitCode(cleanExitCode), m_LinesToDownload(linesToDownload),
      m_On(true) {}

bool SpamFilter::Run(const std::string& folder, const std::string& text, int64_t size, const std::string& uniqueId,
                     bool wholeFile) const {
    if (wholeFile) return RunOn(text, size, uniqueId);
    // A refused TOP counts as not spam.
    if (text.size() < 3 || StrCompareNoCase(text.substr(0, 3), "+OK") != 0 || m_CommandLine.empty()) return false;
    const size_t firstLineEnd = text.find('\n');
    const std::string path = folder + "/Top.tmp";
    TopFile top(path);
    // Drops the status line: "+OK\nSubject: x" is written as "Subject: x", and a reply without a
    // line end gives an empty file.
    if (!top.Write(firstLineEnd == std::string::npos ? std::string() : text.substr(firstLineEnd + 1))) return false;
    return RunOn(path, size, uniqueId);
}

bool SpamFilter::RunOn(const std::string& file, int64_t size, const std::string& uniqueId) const {
    std::vector<std::string> cut, argv;
    if (!MailProgramRunner::CutWords(m_CommandLine, MailProgramRunner::CutRule::Scanner, cut)) {
        g_LogFile.AddLine(kServerLog, "Unbalanced quots (\") in commandline for the spamfilter.");
        return false;
    }
    bool senderMissing = false;
    // Placeholders are filled after the line has been cut into words, so a path with blanks stays
    // one argument.
    for (std::string& word : cut) {
        if (word.empty()) continue;
        // $FILE-SP$ is tried only when the word has no $FILE$.
        if (!MailProgramRunner::ReplaceFirst(word, "$FILE$", file)) MailProgramRunner::ReplaceFirst(word, "$FILE-SP$", file);
        if (MailProgramRunner::Find(word, "$SENDADDR$") != std::string::npos) {
            std::string sender;
            senderMissing = !CEmailBaseFunktion::GetReplyAddress(file, sender);
            MailProgramRunner::ReplaceFirst(word, "$SENDADDR$", MailProgramRunner::SafeAddress(sender));
        }
        // The values stand alone: a message's own text never becomes an option.
        if (MailProgramRunner::Find(word, "$SIZE$") != std::string::npos) word = std::to_string(size);
        if (MailProgramRunner::Find(word, "$UIDL$") != std::string::npos)
            word = MailProgramRunner::SafeAddress(uniqueId.substr(0, 127));
        argv.push_back(MailProgramRunner::WithoutQuotes(word));
    }
    if (argv.empty() || senderMissing) return false;
    const MailProgramRunner::Outcome outcome = MailProgramRunner::Run(argv, m_TimeLimit);
    if (!outcome.started) {
        g_LogFile.AddLineInt(kServerLog, "Unable to start spamfilter program. Error: %i",
                             static_cast<int32_t>(outcome.exitCode));
        return false;
    }
    if (outcome.timedOut) {
        g_LogFile.AddLine(kServerLog, "Call spamfilter program terminated because of timeout.");
        return false;
    }
    // A crashed or killed filter gave no verdict; only a verdict may have the
    // message deleted upstream.
    if (outcome.signalled) {
        // The runner adds 128 to the signal number: an exit code of 137 is logged as signal 9.
        g_LogFile.AddLineInt(kServerLog, "Spamfilter program ended by signal %i; message counts as not spam.",
                             static_cast<int32_t>(outcome.exitCode - 128));
        return false;
    }
    // Only this one code means mail: with a clean code of 0, exit codes 1 and 2 both mean spam.
    if (static_cast<int64_t>(outcome.exitCode) == m_CleanExitCode) return false;
    g_LogFile.AddLineInt(kServerLog, "Call spamfilter program returns: %i", static_cast<int32_t>(outcome.exitCode));
    return true;
}
