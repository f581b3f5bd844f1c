/*
 * Writes one entry at a time to syslog or to an installed sink. The sink runs with the lock held,
 * so it must not call either function here.
 */
#include "platform/SystemLog.h"

#include <mutex>
#include <syslog.h>

namespace platform {

namespace {
std::mutex s_Lock;
std::function<void(int, const std::string&)> s_Sink;
} // namespace

void WriteSystemLog(const char* ident, int priority, const std::string& text) {
    std::lock_guard<std::mutex> lock(s_Lock);
    if (s_Sink) {
        s_Sink(priority, text);
        return;
    }
    openlog(ident, LOG_PID, LOG_DAEMON);
    // The "%s" keeps percent signs in `text` from being read as formats.
    syslog(priority, "%s", text.c_str());
    closelog();
}

void SetSystemLogSink(std::function<void(int, const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(s_Lock);
    s_Sink = std::move(sink);
}

} // namespace platform
