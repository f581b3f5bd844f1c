#pragma once
// External programs of the mail transport (mailbox and distribution
// programs, the auto-responder, the virus scanner): a configured command
// line cut into words, its "$"-placeholders filled in, started with an argv
// (never a shell) and waited for under a time limit, its output thrown away.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class MailProgramRunner {
public:
    struct Outcome {
        bool started = false;
        bool timedOut = false;
        // Ended by a signal (a crash, a kill): the exit code is no answer of its own.
        bool signalled = false;
        // The program's exit code; after a failed start the system's error code.
        uint32_t exitCode = 0;
    };

    // How a command line is cut into words.
    enum class CutRule {
        // Empty words are dropped; the last word (no blank after it) is taken
        // whole, quotes and all.
        MailProgram,
        // Blanks in a row give empty words between them (a blank at the very
        // end gives none); every double quote needs its closing one.
        Scanner,
    };
    // Cuts a command line as the settings hold it at blanks outside double
    // quotes, into words in the file system's characters (FileSystemText);
    // the quotes stay in the words. False on a double quote that no other
    // one closes.
    static bool CutWords(const std::string& stored, CutRule rule, std::vector<std::string>& words);
    // The word without its double quotes: what the program gets as argument.
    static std::string WithoutQuotes(std::string word);
    // Where `placeholder` first stands in the word (any letter case); npos when not.
    static size_t Find(const std::string& word, std::string_view placeholder);
    // Replaces the first occurrence of `placeholder` (any letter case) by
    // `value`; false when the word doesn't hold it.
    static bool ReplaceFirst(std::string& word, std::string_view placeholder, const std::string& value);
    // An address as a program argument: one holding a blank, a control
    // character, a quote or a leading "-" becomes "undefined", so a client's
    // address never turns into an option or several words.
    static std::string SafeAddress(const std::string& address);

    // Runs argv (argv[0] the program, "\" read as "/") in the folder of the
    // program, or in the daemon's folder for a program named without one.
    static Outcome Run(std::vector<std::string> argv, std::chrono::milliseconds limit);
};
