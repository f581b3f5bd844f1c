#pragma once
// The external spam filter of fetched mail ([SPAMSETTINGS]): a program run
// on the TOP lines of a message or on the whole fetched message, whose exit
// code tells spam from mail. Every failure counts as not spam.
#include <chrono>
#include <cstdint>
#include <string>

class SpamFilter {
public:
    // How long the program may run before the message counts as not spam.
    static constexpr std::chrono::milliseconds kTimeLimit{30000};

    // Reads [SPAMSETTINGS]; the filter is on when UseExternalSpamFilter is
    // non-zero and Commandline is set.
    SpamFilter();
    SpamFilter(std::string commandLine, int64_t cleanExitCode, int64_t linesToDownload);

    bool IsOn() const { return m_On; }
    void TurnOff() { m_On = false; }
    // Lines per TOP request; -1 checks the whole fetched message instead.
    int64_t LinesToDownload() const { return m_LinesToDownload; }
    bool ChecksWholeMessage() const { return m_LinesToDownload == -1; }

    // True for spam. In TOP mode `text` is the whole TOP reply, written
    // without its status line to "Top.tmp" in `folder` for the program; in
    // whole-file mode it is the path of the stored message. `size` fills
    // "$SIZE$", `uniqueId` "$UIDL$".
    bool Run(const std::string& folder, const std::string& text, int64_t size, const std::string& uniqueId,
             bool wholeFile) const;

    void SetTimeLimit(std::chrono::milliseconds limit) { m_TimeLimit = limit; }

private:
    bool RunOn(const std::string& file, int64_t size, const std::string& uniqueId) const;

    std::string m_CommandLine;
    int64_t m_CleanExitCode = 0;
    int64_t m_LinesToDownload = 0;
    bool m_On = false;
    std::chrono::milliseconds m_TimeLimit = kTimeLimit;
};
