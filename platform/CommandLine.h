#pragma once
// Command lines written for Windows programs, taken apart the way such a
// program's start-up code takes its own command line apart.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line into arguments by the rules a Windows program applies
// to the arguments after its name:
// - blanks and tabs outside double quotes separate arguments; runs of them
//   count once, so they never make empty arguments;
// - a double quote starts or ends a quoted stretch, in which blanks and tabs are
//   ordinary; the quote itself is removed ("a b" -> a b, x"y z" -> xy z, "" -> an
//   empty argument); inside a quoted stretch, two double quotes give one;
// - 2n backslashes before a double quote give n backslashes and the quote acts
//   as above; 2n+1 backslashes before it give n backslashes and a literal quote;
//   backslashes anywhere else are literal (C:\dir\ stays C:\dir\);
// - a quoted stretch left open runs to the end of the line.
// Nothing else is interpreted: no variables, globs, redirections or escapes.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

} // namespace platform
