/*
 * Sends each text to exactly one destination: the installed sink if there is one, else standard
 * error in console mode, else syslog at debug level.
 */
#include "platform/DebugOutput.h"

#include "platform/ConsoleCharset.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <syslog.h>

namespace platform {

namespace {
std::atomic<bool> g_console{false};
std::mutex g_sinkLock;
std::function<void(std::string_view)> g_sink;
}

void SetDebugToConsole(bool console) { g_console = console; }

void SetDebugSink(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = std::move(sink);
}

void OutputDebugString(std::string_view text) {
    {
        // The lock is held while the sink runs, so sink calls never overlap; a sink must not call
        // back into this function or SetDebugSink.
        std::lock_guard<std::mutex> lock(g_sinkLock);
        if (g_sink) {
            g_sink(text);
            return;
        }
    }
    if (g_console) {
        const std::string shown = ToConsoleText(text);
        fwrite(shown.data(), 1, shown.size(), stderr);
        return;
    }
    // Trailing line ends are cut for syslog alone: "ready\r\n" is logged as "ready".
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    syslog(LOG_DEBUG, "%s", line.c_str());
}

} // namespace platform
