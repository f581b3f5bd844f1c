#pragma once
// Entries in the system log (syslog), under the program's ident.
#include <functional>
#include <string>

namespace platform {

// `priority` is a syslog level (LOG_ERR, LOG_WARNING, LOG_INFO).
void WriteSystemLog(const char* ident, int priority, const std::string& text);

// Replaces the destination (tests read the entries); an empty function restores it.
void SetSystemLogSink(std::function<void(int priority, const std::string& text)> sink);

} // namespace platform
