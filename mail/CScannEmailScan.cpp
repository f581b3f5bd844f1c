// The virus scan of a message: the scanner program and the split into parts.
#include "mail/CScannEmail.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/MailConfigEntries.h"
#include "mail/MailProgramRunner.h"
#include "mail/MessagePartScanner.h"
#include "mail/VirusScanLock.h"
#include "server/CServer.h"

#include <atomic>

namespace {

// Runs the configured scanner program on a message and turns the result into a yes or no, where
// true means the message is held back. ScanMessage gives the whole file to RunVirusScanner, then
// lets MessagePartScanner call the same method for the parts it cuts out. RunVirusScanner looks up
// the profile, cuts its command line into words, has ScannerArguments fill in the placeholders and
// runs the program under a lock. The time limit, in milliseconds, is atomic because one thread may
// set it while another starts a scan.
std::atomic<int64_t> s_ScannerTimeLimitMs{300000};

// A null list gives the same empty text as an empty one. The space goes in before an address once
// something is there, so none trails at the end.
std::string JoinedAddresses(const std::vector<std::string>* recipients) {
    std::string joined;
    if (!recipients) return joined;
    for (const std::string& recipient : *recipients) {
        if (!joined.empty()) joined.push_back(' ');
        joined += MailProgramRunner::SafeAddress(recipient);
    }
    return joined;
}

// Each word gets at most one placeholder filled in. A word that is just
// "$RECPTADDR$" becomes one argument per recipient.
std::vector<std::string> ScannerArguments(const std::vector<std::string>& words, const std::string& path,
                                          const std::vector<std::string>* recipients) {
    std::vector<std::string> argv;
    for (const std::string& word : words) {
        // Placeholders are filled after the line was cut into words, so a path with spaces still
        // arrives as one argument.
        std::string argument = MailProgramRunner::WithoutQuotes(word);
        // The placeholder word itself is not passed on: three recipients give three arguments, a
        // null or empty list gives none.
        if (StrEqualsNoCase(argument, "$RECPTADDR$")) {
            if (recipients)
                for (const std::string& recipient : *recipients)
                    argv.push_back(MailProgramRunner::SafeAddress(recipient));
            continue;
        }
        // Linux paths have no short form: the path itself is one argument.
        if (!MailProgramRunner::ReplaceFirst(argument, "$FILE$", path) &&
            !MailProgramRunner::ReplaceFirst(argument, "$FILE-SP$", path))
            MailProgramRunner::ReplaceFirst(argument, "$RECPTADDR$", JoinedAddresses(recipients));
        argv.push_back(std::move(argument));
    }
    return argv;
}

} // namespace

void CScannEmail::SetScannerTimeLimit(std::chrono::milliseconds limit) { s_ScannerTimeLimitMs = limit.count(); }

// False needs all of this: the program started, ended in time, and its exit code equals the
// profile's clean code.
bool CScannEmail::RunVirusScanner(const std::string& path, const std::vector<std::string>* recipients) {
    std::string profile;
    CConfig().GetValue("MAILPARAMETER", "VirusScanner", profile);
    const VirusScannerEntry scanner = VirusScanner(profile);
    // With scanning on and no scanner, nothing counts as clean.
    if (!scanner.Has(2)) return true;
    const int32_t cleanCode = MailConfigNumber(scanner.cleanCode);
    const std::string commandLine = scanner.FullCommandLine();
    if (commandLine.empty()) return true;

    std::vector<std::string> words;
    if (!MailProgramRunner::CutWords(commandLine, MailProgramRunner::CutRule::Scanner, words)) {
        // A scan that never ran says nothing about the message.
        CServer::LogRepeatedFailure("CScannEmail", "Unbalanced quots (\") in commandline of virus scanner.");
        return true;
    }
    // Taken after the settings were checked, so a bad profile does not wait for another scan; held
    // until the method returns.
    VirusScanLock oneAtATime;
    const MailProgramRunner::Outcome outcome = MailProgramRunner::Run(
        ScannerArguments(words, path, recipients), std::chrono::milliseconds(s_ScannerTimeLimitMs.load()));
    if (!outcome.started) return true;
    if (outcome.timedOut) {
        CServer::LogRepeatedFailure("CScannEmail", "Timeout by running Virus-scanner.");
        return true;
    }
    // The cast lets a negative clean code match the unsigned exit code: -1 is compared as
    // 4294967295.
    if (outcome.exitCode == static_cast<uint32_t>(cleanCode)) return false;
    CServer::LogRepeatedFailure("CScannEmail", CLogFile::IntLine("Virusscanner reported exit code: %i",
                                                                 static_cast<int32_t>(outcome.exitCode)));
    return true;
}

bool CScannEmail::ScanMessage(const std::string& path, const std::vector<std::string>& recipients) {
    if (RunVirusScanner(path, &recipients)) return true;
    if (CConfig().GetLong("MAILPARAMETER", "VirusScanNoAttachment") == 1) return false;
    CStdFile message(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!message.IsOpen()) return false;
    // The callback holds this and the recipients by reference, which is enough because the part
    // scanner ends with this call.
    MessagePartScanner parts([this, &recipients](const std::string& part) { return RunVirusScanner(part, &recipients); });
    return parts.Scan(message);
}
