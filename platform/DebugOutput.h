#pragma once
// Developer diagnostics: standard error while the daemon runs in console debug
// mode, otherwise syslog at debug level.
#include <functional>
#include <string_view>

namespace platform {

void OutputDebugString(std::string_view text);

void SetDebugToConsole(bool console);

// Replaces the destination (tests read the lines); an empty function restores it.
void SetDebugSink(std::function<void(std::string_view)> sink);

} // namespace platform
