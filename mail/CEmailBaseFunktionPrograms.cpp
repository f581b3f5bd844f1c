// Mail user programs: the mailbox program, the distribution program and the auto-responder.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CLogFile.h"
#include "mail/MailProgramRunner.h"
#include "platform/WinConstants.h"
#include "server/CServer.h"

#include <atomic>

namespace {

// Atomic, so the limit can be changed while a delivery on another thread reads it; a run loads it
// once, at its start. The default is 60 seconds.
std::atomic<int64_t> s_ProgramTimeLimitMs{60000};

// The words of the command line with the message file, the recipient and the
// sender filled in; each placeholder's value stays within its own argument.
std::vector<std::string> ProgramArguments(const std::vector<std::string>& words, const std::string& messagePath,
                                          const std::string& address) {
    std::string sender;
    bool senderRead = false;
    std::vector<std::string> argv;
    for (const std::string& word : words) {
        // Quotes go before the values come in, so quotes inside a path or address aren't stripped
        // here.
        std::string argument = MailProgramRunner::WithoutQuotes(word);
        // Linux paths have no short form: the path itself is one argument.
        if (!MailProgramRunner::ReplaceFirst(argument, "$FILE$", messagePath))
            MailProgramRunner::ReplaceFirst(argument, "$FILE-SP$", messagePath);
        MailProgramRunner::ReplaceFirst(argument, "$RECPTADDR$", MailProgramRunner::SafeAddress(address));
        if (MailProgramRunner::Find(argument, "$SENDADDR$") != std::string::npos) {
            // Read at most once, and only if a word asks for it. A failed read leaves an empty
            // sender, not a partial one.
            if (!senderRead && !CEmailBaseFunktion::GetReplyAddress(messagePath, sender)) sender.clear();
            senderRead = true;
            MailProgramRunner::ReplaceFirst(argument, "$SENDADDR$", MailProgramRunner::SafeAddress(sender));
        }
        argv.push_back(std::move(argument));
    }
    return argv;
}

} // namespace

void CEmailBaseFunktion::SetMailProgramTimeLimit(std::chrono::milliseconds limit) {
    s_ProgramTimeLimitMs = limit.count();
}

// Returns whether the program took the message, not whether it ran. False therefore covers a line
// that can't be cut, a failed start, a timeout, an unexpected exit code and a plain run with take
// false; ToMailbox then stores the copy as usual.
bool CEmailBaseFunktion::RunMailProgram(const std::string& commandLine, const std::string& messagePath,
                                        const std::string& address, bool take, int32_t expectedExitCode) {
    std::vector<std::string> words;
    if (!MailProgramRunner::CutWords(commandLine, MailProgramRunner::CutRule::MailProgram, words)) {
        CServer::LogRepeatedFailure("CEmailBaseFunktion", "Unbalanced quots (\") in commandline of virus scanner.");
        return false;
    }
    const MailProgramRunner::Outcome outcome = MailProgramRunner::Run(
        ProgramArguments(words, messagePath, address), std::chrono::milliseconds(s_ProgramTimeLimitMs.load()));
    // Without a start, exitCode carries the error of the attempt.
    if (!outcome.started) {
        CServer::LogRepeatedFailure("CEmailBaseFunktion", CLogFile::IntLine("Unable to start programm. Error: %i",
                                                                            static_cast<int32_t>(outcome.exitCode)));
        return false;
    }
    if (outcome.timedOut)
        CServer::LogRepeatedFailure("CEmailBaseFunktion", "Call mailuser programm terminated because of timeout.");
    // Logged even when the code is the expected one: with 5 expected, an exit code of 5 is logged
    // and can still take the message.
    if (outcome.exitCode != 0)
        CServer::LogRepeatedFailure("CEmailBaseFunktion", CLogFile::IntLine("Call mailuser programm returns: %i",
                                                                            static_cast<int32_t>(outcome.exitCode)));
    // Compared as unsigned numbers, so an expected -1 matches 4294967295.
    return !outcome.timedOut && outcome.exitCode == static_cast<uint32_t>(expectedExitCode) && take;
}
