/*
 * Turns the worker count and the port texts of the configuration into numbers the daemon can start
 * with, falling back to a default where a text is unusable. Problems judges the same texts again
 * and phrases a line for each one refused, which Report writes to the log, so its conditions have
 * to match those of WorkerCount and Port. Apart from that, a text snapshot of the start-only
 * settings is kept under a lock; it is empty until TakeRunning has been called.
 */
#include "server/StartSettings.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/SettingValues.h"
#include "foundation/StartOnlySettings.h"
#include "foundation/StringHelpers.h"
#include "server/ServiceTable.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace {

// Written when a pass starts, read by the pages' requests.
std::mutex g_RunningLock;
std::string g_Running;

const char* const kWorkerSection = "SERVERADAPTER";
const char* const kWorkerKey = "NumberThreads";
const char* const kBridgeSection = "DEBUGBRIDGE";

// The stored text, when there is one that is not empty.
std::optional<std::string> StoredText(CConfig& config, const char* section, const char* key) {
    // Blanks alone count as missing, so neither the fallback nor the problem lines treat them as a
    // typing error.
    std::string value;
    if (!config.GetValue(section, key, value)) return std::nullopt;
    StrTrim(value);
    if (value.empty()) return std::nullopt;
    return value;
}


std::string Named(const char* section, const char* key, const std::string& value) {
    return "[" + std::string(section) + "] " + key + "=\"" + StrVisible(value.substr(0, 64)) + "\"";
}

// `instead` says what the daemon does without the port; with a default
// port, "0" asks for it as a missing key does.
void AddPortProblem(CConfig& config, const char* section, const char* key, bool hasDefault, const std::string& instead,
                    std::vector<std::string>& lines) {
    const std::optional<std::string> text = StoredText(config, section, key);
    // With a default, 0 passes silently because Port answers it with that default; for the relay's
    // two ports 0 is reported, as nothing stands in for them.
    if (!text || (hasDefault && ParseWholeNumber(*text) == 0) || ParsePortNumber(*text)) return;
    lines.push_back(Named(section, key, *text) + " ist keine Portnummer von 1 bis 65535; " + instead);
}

} // namespace

int StartSettings::WorkerCount(CConfig& config) {
    const std::optional<std::string> text = StoredText(config, kWorkerSection, kWorkerKey);
    if (!text) return 1;
    const std::optional<int64_t> count = ParseWholeNumber(*text);
    // A whole number outside the range is pulled to the nearer end, while text that is no number
    // gives 1: 0 becomes 1, 300 becomes 256, "4x" becomes 1.
    return count ? static_cast<int>(std::clamp<int64_t>(*count, 1, kMaxWorkers)) : 1;
}

uint16_t StartSettings::Port(CConfig& config, const char* section, const char* key, uint16_t defaultPort) {
    const std::optional<std::string> text = StoredText(config, section, key);
    if (!text) return defaultPort;
    return ParsePortNumber(*text).value_or(defaultPort);
}

std::vector<std::string> StartSettings::Problems(CConfig& config) {
    std::vector<std::string> lines;
    if (const std::optional<std::string> text = StoredText(config, kWorkerSection, kWorkerKey);
        text && !ParseNumberIn(*text, 1, kMaxWorkers))
        lines.push_back(Named(kWorkerSection, kWorkerKey, *text) + " ist keine Zahl von 1 bis " +
                        std::to_string(kMaxWorkers) + "; benutzt wird " + std::to_string(WorkerCount(config)) + ".");
    for (const ServiceTable::PortKey& port : ServiceTable::PortKeys())
        AddPortProblem(config, "PORTNUMBERS", port.key, true,
                       "benutzt wird der Standardport " + std::to_string(port.defaultPort) + ".", lines);
    for (const char* key : {"VonPort", "NachPort"})
        AddPortProblem(config, kBridgeSection, key, false, "das Relais (DebugBridge) startet nicht.", lines);
    return lines;
}

void StartSettings::Report(CConfig& config) {
    for (const std::string& line : Problems(config)) g_LogFile.AddLine("Server.log", line);
}

void StartSettings::TakeRunning(CConfig& config) {
    std::string text = StartOnlySettings::ToText(StartOnlySettings::Snapshot(config));
    // The snapshot is finished before the lock is taken, so a page asking for the text waits for a
    // move at most.
    const std::lock_guard<std::mutex> hold(g_RunningLock);
    g_Running = std::move(text);
}

std::string StartSettings::RunningText() {
    const std::lock_guard<std::mutex> hold(g_RunningLock);
    return g_Running;
}
