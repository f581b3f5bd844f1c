#include "admin/ini/IniFileTool.h"

#include "foundation/CConfig.h"
#include "foundation/IxtaIniPolicy.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "server/ConfigTypoCheck.h"
#include "server/ServiceTable.h"

#include <string_view>

namespace {

// Text deciphered with another key than the one it was saved with is noise:
// control bytes, and no section or comment at its start. (The cipher itself
// has no check.)
bool LooksLikeSettings(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first == std::string_view::npos || text[first] == '[' || text[first] == ';' || text[first] == '#';
}

} // namespace

IniFileTool::IniFileTool(const std::string& folder) : path_(platform::AbsolutePath(folder) + "/Ixta.ini") {}

std::string IniFileTool::Read(std::string& text) const {
    if (!platform::FileExists(path_)) return path_ + " does not exist";
    platform::NamedMutex mutex(kIxtaIniPolicy.mutexName);
    platform::NamedMutexLock lock(mutex);
    if (!lock.Held()) return "cannot take the lock " + platform::NamedMutex::LockFilePath(kIxtaIniPolicy.mutexName);
    auto read = ConfigLineCache(kIxtaIniPolicy).ReadFile(path_);
    if (!read) return path_ + " cannot be read or is empty";
    ConfigFilePolicy asStored = kIxtaIniPolicy;
    asStored.enciphered = false;
    const bool deciphered = ConfigLineCache(asStored).ReadFile(path_) != read;
    if (deciphered && !LooksLikeSettings(*read))
        return path_ + " does not decipher: IXTA_CRYPT_KEY is not the key it was saved with";
    text = std::move(*read);
    return {};
}

std::string IniFileTool::Dump(std::string& text) const { return Read(text); }

// Looks at the file as it would be after the change, so that setting
// [SERVERADAPTER] ServerIp makes the new adapter's section known.
std::string IniFileTool::Set(const std::string& section, const std::string& key, const std::string& value) const {
    std::string text;
    if (auto error = Read(text); !error.empty()) return error;
    CConfig config(path_.c_str());
    if (!config.SetValue(section.c_str(), key.c_str(), value))
        return "refused: a section or key may not hold '=', '[' or ']', and no text a line break";
    for (const ConfigTypoCheck::Finding& finding : ConfigTypoCheck::Find(config, ReadAdapterList(config))) {
        if (!StrEqualsNoCase(finding.section, section)) continue;
        if (finding.key.empty()) return "the daemon knows no section [" + section + "]";
        if (StrEqualsNoCase(finding.key, key)) return "the daemon knows no key " + key + " in [" + section + "]";
    }
    if (!config.SaveFile()) return "cannot save " + path_;
    return {};
}
