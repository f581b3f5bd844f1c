#include "admin/ini/IniFileTool.h"

#include "admin/FormTables.h"
#include "admin/PageFormTables.h"
#include "admin/AdminHome.h"
#include "admin/SettingChecks.h"
#include "admin/SettingsCallbacks.h"
#include "foundation/CConfig.h"
#include "foundation/ConfigEdit.h"
#include "foundation/ConfigLines.h"
#include "foundation/DhcpRangeEntry.h"
#include "foundation/IxtaIniPolicy.h"
#include "foundation/ServiceKinds.h"
#include "foundation/SettingValues.h"
#include "foundation/StartOnlySettings.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "server/ConfigTypoCheck.h"
#include "server/ServiceTable.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

// The key lines whose value holds a control byte, which no page stores.
std::vector<size_t> ControlByteValueLines(std::string_view text) {
    std::vector<size_t> lines;
    for (const ConfigLine& line : ReadConfigLines(text))
        if (const auto key = KeyOf(line.text); key && HasControlByte(line.text.substr(key->size() + 1)))
            lines.push_back(line.number);
    return lines;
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

// The switches of an adapter's section: the daemon runs a service there
// only where its switch is 1 (ServiceKinds).
bool IsAdapterSwitch(const std::string& key) {
    for (const ServiceKind* kind : ServiceKinds::AllKinds())
        if (kind->switchKey && StrEqualsNoCase(kind->switchKey, key)) return true;
    return false;
}

// Most of the daemon reads a switch as on for 1 alone, some of it for
// anything but 0: only 1 and 0 mean the same to every reader.
std::string SwitchFault(const std::string& section, const std::string& key, const std::string& value,
                        bool adapterSection) {
    const bool isSwitch = (adapterSection && IsAdapterSwitch(key)) || IsStoredAsSwitch(section, key);
    if (!isSwitch || value == "1" || value == "0") return {};
    return key + " in [" + section + "]: \"" + StrVisible(value) + "\" ist kein Schalterwert: 1 schaltet ein, 0 aus.";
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

std::string IniFileTool::ReadHeld(std::string& text, std::vector<std::string>* notes) const {
    ConfigFileReading reading = ConfigLineCache(kIxtaIniPolicy).ReadFile(path_);
    if (!reading.stored) return reading.whyNoText->Describe(path_);
    auto& stored = reading.stored;
    if (!stored->check.Whole()) {
        text = stored->text.substr(0, stored->check.readableLength);
        return stored->check.Describe(path_);
    }
    if (notes) *notes = Notes(*stored);
    text = std::move(stored->text);
    return {};
}

std::vector<std::string> IniFileTool::Notes(const StoredConfigText& stored) const {
    std::vector<std::string> notes;
    // A plain file is the user's own text and is taken as it is.
    if (stored.enciphered) {
        const std::vector<size_t> lines = ControlByteValueLines(stored.text);
        if (!lines.empty())
            notes.push_back("the value of line " + LineList(lines) +
                            " holds a control byte; set it anew (ixta-ini set) or in its page");
    }
    if (const std::string note = stored.check.Note(path_); !note.empty()) notes.push_back(note);
    for (const RepeatedSection& repeated : RepeatedSections(ReadConfigLines(stored.text)))
        notes.push_back("section [" + std::string(repeated.name) + "] of line " + std::to_string(repeated.line) +
                        " is named already in line " + std::to_string(repeated.firstLine) +
                        ": only the first is read, not the keys below line " + std::to_string(repeated.line) +
                        "; move them into the first and delete the second");
    return notes;
}

std::string IniFileTool::Dump(std::string& text, std::vector<std::string>& notes) const {
    if (!platform::FileExists(path_)) return path_ + " does not exist";
    platform::NamedMutex mutex(kIxtaIniPolicy.mutexName);
    platform::NamedMutexLock lock(mutex);
    if (!lock.Held()) return LockRefused();
    return ReadHeld(text, &notes);
}

// One edit from the judgement of the file to its save, so that a page saved
// meanwhile neither loses this change nor has its own lost. The file is
// looked at as it would be after the change, so that setting
// [SERVERADAPTER] ServerIp makes the new adapter's section known.
std::string IniFileTool::Set(const std::string& section, const std::string& key, const std::string& value,
                             std::vector<std::string>& notes) const {
    if (const std::string fault = NameFault(section); !fault.empty()) return "refused: the section name " + fault;
    if (const std::string fault = NameFault(key); !fault.empty()) return "refused: the key " + fault;
    if (HasControlByte(value)) return "refused: the value holds a control byte (a line break, ESC or the like)";
    if (!platform::FileExists(path_)) return path_ + " does not exist";
    CConfig config(path_.c_str());
    const ConfigEdit edit(config);
    if (!edit.Held()) return LockRefused();
    std::string text;
    if (auto error = ReadHeld(text, nullptr); !error.empty()) return error;
    // Why the store took no change or wrote nothing: the file as the edit
    // found it, or as the save found it (moved away at that moment).
    const auto refused = [&](const char* otherwise) {
        return config.Refusal() ? config.Refusal()->Describe(path_) : otherwise + path_;
    };
    if (!config.SetValue(section.c_str(), key.c_str(), value)) return refused("cannot change ");
    const std::vector<std::string> adapters = ReadAdapterList(config);
    for (const ConfigTypoCheck::Finding& finding : ConfigTypoCheck::Find(config, adapters)) {
        if (!StrEqualsNoCase(finding.section, section)) continue;
        if (finding.key.empty()) return "the daemon knows no section [" + section + "]";
        if (StrEqualsNoCase(finding.key, key)) return "the daemon knows no key " + key + " in [" + section + "]";
    }
    const bool adapterSection =
        std::any_of(adapters.begin(), adapters.end(), [&](const std::string& a) { return StrEqualsNoCase(a, section); });
    if (const std::string fault = SwitchFault(section, key, value, adapterSection); !fault.empty())
        return "refused: " + fault;
    if (const auto faults = FindSettingFaults(section, key); !faults.empty()) return "refused: " + faults.front();
    if (adapterSection && StrEqualsNoCase(key, "DnsServer") && value == "1" && !DnsHasNamesToServe(config)) {
        config.SetValue(section.c_str(), key.c_str(), "0");
        notes.push_back(DnsStaysOffText(section));
    }
    // Switched on, or its range emptied: without addresses it would answer nobody.
    if (adapterSection && (StrEqualsNoCase(key, "DhcpServer") || StrEqualsNoCase(key, DhcpRangeEntry::kKey)) &&
        !SwitchOffDhcpWithNothingToGive(config, {section}).empty())
        notes.push_back(DhcpOffText(section));
    if (!config.SaveFile()) return refused("cannot save ");
    if (StartOnlySettings::Contains(section, key))
        notes.push_back("the daemon reads [" + section + "] " + key +
                        " only when it starts: the change takes effect with its next start");
    return {};
}
