#include "server/SettingsFileCheck.h"

#include "foundation/CLogFile.h"
#include "foundation/IxtaIniPolicy.h"
#include "platform/NamedMutex.h"

std::string UnreadableSettingsFile(const std::string& folder) {
    const std::string path = folder + "/" + kIxtaIniPolicy.defaultFileName;
    platform::NamedMutex mutex(kIxtaIniPolicy.mutexName);
    platform::NamedMutexLock lock(mutex);
    const auto stored = ConfigLineCache(kIxtaIniPolicy).ReadFile(path);
    if (!stored || stored->check.Whole()) return {};
    std::string line = "Die Datei \"" + path + "\" ";
    if (stored->check.verdict == ConfigTextCheck::Verdict::Damaged)
        line += "ist ab Zeile " + std::to_string(stored->check.damagedLine) +
                " besch\xE4" "digt: sie wurde nach dem Speichern ver\xE4ndert, nichts ab dieser Zeile wird gelesen. "
                "Der Server startet nicht. Stellen Sie die Datei aus einer Kopie wieder her; \"ixta-ini dump\" "
                "zeigt die Zeilen davor.";
    else
        line += "l\xE4sst sich mit dem Schl\xFCssel aus IXTA_CRYPT_KEY (ohne ihn dem eingebauten) nicht "
                "entschl\xFCsseln, nichts in ihr wird gelesen. Der Server startet nicht. Setzen Sie IXTA_CRYPT_KEY "
                "auf den Schl\xFCssel, mit dem sie gespeichert wurde.";
    g_LogFile.AddLine("Server.log", line);
    return stored->check.Describe(path) + "; the daemon does not start";
}
