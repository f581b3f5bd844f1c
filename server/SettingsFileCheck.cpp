#include "server/SettingsFileCheck.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/ConfigLines.h"
#include "foundation/IxtaIniPolicy.h"
#include "platform/NamedMutex.h"

#include <optional>

namespace {

constexpr const char* kServerLog = "Server.log";

std::string RepeatedSectionText(const std::string& path, const RepeatedSection& repeated) {
    return "Abschnitt [" + std::string(repeated.name) + "] steht in \"" + path + "\" zweimal, in Zeile " +
           std::to_string(repeated.firstLine) + " und in Zeile " + std::to_string(repeated.line) +
           ": nur der erste wird gelesen, die Schl\xFC" "ssel unter dem zweiten nicht. Tragen Sie sie in den ersten "
           "ein und l\xF6schen Sie den zweiten.";
}

void NoteWhatIsRead(const std::string& path, const StoredConfigText& stored) {
    if (stored.check.unmarked) g_LogFile.AddLine(kServerLog, ConfigFileUnmarkedText(path));
    for (const RepeatedSection& repeated : RepeatedSections(ReadConfigLines(stored.text)))
        g_LogFile.AddLine(kServerLog, RepeatedSectionText(path, repeated));
}

// Why the file is not taken; nothing when it reads whole or is missing.
std::optional<ConfigFileRefusal> ReadAndJudge(const std::string& path) {
    platform::NamedMutex mutex(kIxtaIniPolicy.mutexName);
    platform::NamedMutexLock lock(mutex);
    const ConfigFileReading reading = ConfigLineCache(kIxtaIniPolicy).ReadFile(path);
    if (!reading.stored) {
        // A missing file is named where the start finds it missing.
        if (reading.whyNoText->cause == ConfigFileRefusal::Cause::Missing) return std::nullopt;
        return reading.whyNoText;
    }
    const StoredConfigText& stored = *reading.stored;
    if (!stored.check.Whole()) return ConfigFileRefusal{ConfigFileRefusal::Cause::NotWhole, stored.check, 0};
    NoteWhatIsRead(path, stored);
    return std::nullopt;
}

} // namespace

std::string CheckSettingsFile(const std::string& folder, bool firstPass) {
    const std::string path = folder + "/" + kIxtaIniPolicy.defaultFileName;
    const std::optional<ConfigFileRefusal> refusal = ReadAndJudge(path);
    if (!refusal) return {};
    if (refusal->cause == ConfigFileRefusal::Cause::Empty) {
        g_LogFile.AddLine(kServerLog, "Die Datei \"" + path + "\" ist leer: alle Einstellungen haben ihre Vorgaben.");
        return {};
    }
    if (!firstPass) {
        // The running store keeps what it read whole last, and has said so.
        CConfig config;
        if (config.Generation() != 0 && config.Refusal()) return {};
    }
    g_LogFile.AddLine(kServerLog, refusal->Text(path, ConfigFileRefusal::Then::NoStart));
    return refusal->Describe(path) + "; the daemon does not start";
}

void ReportSettingsFileChanges() {
    CConfig config;
    // The store's first reading is the start's, which names a file that is
    // missing (CIxtad's folder check), empty or not whole (CheckSettingsFile):
    // it is taken before the store tells, so that only later states are told.
    config.Generation();
    config.SetReport([](const std::string& text) { g_LogFile.AddLine(kServerLog, text); });
}
