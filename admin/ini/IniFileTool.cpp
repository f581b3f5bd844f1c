#include "admin/ini/IniFileTool.h"

#include "admin/FormTables.h"
#include "admin/PageFormTables.h"
#include "admin/AdminHome.h"
#include "admin/SettingChecks.h"
#include "foundation/CConfig.h"
#include "foundation/ConfigEdit.h"
#include "foundation/ConfigLines.h"
#include "foundation/IxtaIniPolicy.h"
#include "foundation/SettingValues.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "server/ConfigTypoCheck.h"
#include "server/ServiceTable.h"

#include <string_view>
#include <vector>

namespace {

// What a deciphered text says of the key it was deciphered with, read line
// by line as the store reads it. The cipher feeds every plain byte back into
// its key, so the wrong key gives noise from the first byte on, while a byte
// changed in the file gives noise only from there on: the lines before it
// still read, a section among them. Noise is a line the store can't keep as
// it stands; every line it keeps (a blank after a section name, a line of
// blanks, one without '=') is the user's own.
struct Reading {
    bool wrongKey = false;
    size_t damagedFrom = 0;               // the first line that reads as noise
    std::vector<size_t> controlByteLines; // key lines whose value holds a control byte
};

Reading Judge(std::string_view text) {
    Reading reading;
    bool sectionSeen = false;
    for (const ConfigLine& line : ReadConfigLines(text)) {
        if (!IsKeptWhole(line)) {
            reading.wrongKey = !sectionSeen;
            reading.damagedFrom = sectionSeen ? line.number : 0;
            return reading;
        }
        if (IsSectionLine(line.text)) {
            sectionSeen = true;
        } else if (const auto key = KeyOf(line.text); key && HasControlByte(line.text.substr(key->size() + 1))) {
            reading.controlByteLines.push_back(line.number);
        }
    }
    // Not one section: nothing in it could ever be found.
    reading.wrongKey = !sectionSeen;
    return reading;
}

std::string LineList(const std::vector<size_t>& lines) {
    std::string text;
    for (size_t line : lines) text += (text.empty() ? "" : ", ") + std::to_string(line);
    return text;
}

// Empty when `name` may name a section or key.
std::string NameFault(const std::string& name) {
    switch (FlawOfName(name)) {
    case NameFlaw::None: return {};
    case NameFlaw::Empty: return "is empty";
    case NameFlaw::ControlByte: return "holds a control byte";
    case NameFlaw::Delimiter: return "holds '=', '[' or ']'";
    case NameFlaw::CommentStart: return "begins with ';' or '#', which would make its line a comment";
    }
    return {};
}

std::string LockRefused() {
    return "cannot take the lock " + platform::NamedMutex::LockFilePath(kIxtaIniPolicy.mutexName);
}

} // namespace

// The pages' tables, whose checks a set must pass too; their folder fields
// name folders below the daemon's program folder, the one given.
IniFileTool::IniFileTool(const std::string& folder) : path_(platform::AbsolutePath(folder) + "/Ixta.ini") {
    SetAdminTables(PageFormTables());
    SetAdminHome(platform::AbsolutePath(folder));
}

std::string IniFileTool::ReadHeld(std::string& text, std::string* note) const {
    auto read = ConfigLineCache(kIxtaIniPolicy).ReadFile(path_);
    if (!read) return path_ + " cannot be read or is empty";
    ConfigFilePolicy asStored = kIxtaIniPolicy;
    asStored.enciphered = false;
    // A plain file is the user's own text and is taken as it is.
    if (ConfigLineCache(asStored).ReadFile(path_) != read) {
        const Reading reading = Judge(*read);
        if (reading.wrongKey) return path_ + " does not decipher: IXTA_CRYPT_KEY is not the key it was saved with";
        if (reading.damagedFrom)
            return path_ + " is damaged from line " + std::to_string(reading.damagedFrom) +
                   " on: the lines before it decipher, so IXTA_CRYPT_KEY is right, but the file was changed after "
                   "it was saved; restore it from a copy";
        if (note && !reading.controlByteLines.empty())
            *note = "the value of line " + LineList(reading.controlByteLines) +
                    " holds a control byte; set it anew (ixta-ini set) or in its page";
    }
    text = std::move(*read);
    return {};
}

std::string IniFileTool::Dump(std::string& text, std::string& note) const {
    if (!platform::FileExists(path_)) return path_ + " does not exist";
    platform::NamedMutex mutex(kIxtaIniPolicy.mutexName);
    platform::NamedMutexLock lock(mutex);
    if (!lock.Held()) return LockRefused();
    return ReadHeld(text, &note);
}

// One edit from the judgement of the file to its save, so that a page saved
// meanwhile neither loses this change nor has its own lost. The file is
// looked at as it would be after the change, so that setting
// [SERVERADAPTER] ServerIp makes the new adapter's section known.
std::string IniFileTool::Set(const std::string& section, const std::string& key, const std::string& value) const {
    if (const std::string fault = NameFault(section); !fault.empty()) return "refused: the section name " + fault;
    if (const std::string fault = NameFault(key); !fault.empty()) return "refused: the key " + fault;
    if (HasControlByte(value)) return "refused: the value holds a control byte (a line break, ESC or the like)";
    if (!platform::FileExists(path_)) return path_ + " does not exist";
    CConfig config(path_.c_str());
    const ConfigEdit edit(config);
    if (!edit.Held()) return LockRefused();
    std::string text;
    if (auto error = ReadHeld(text, nullptr); !error.empty()) return error;
    if (!config.SetValue(section.c_str(), key.c_str(), value)) return "cannot change " + path_;
    for (const ConfigTypoCheck::Finding& finding : ConfigTypoCheck::Find(config, ReadAdapterList(config))) {
        if (!StrEqualsNoCase(finding.section, section)) continue;
        if (finding.key.empty()) return "the daemon knows no section [" + section + "]";
        if (StrEqualsNoCase(finding.key, key)) return "the daemon knows no key " + key + " in [" + section + "]";
    }
    if (const auto faults = FindSettingFaults(section, key); !faults.empty()) return "refused: " + faults.front();
    if (!config.SaveFile()) return "cannot save " + path_;
    return {};
}
