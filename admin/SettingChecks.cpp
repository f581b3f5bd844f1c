#include "admin/SettingChecks.h"

#include "admin/AdminHome.h"
#include "admin/CAdminRequest.h"
#include "admin/FieldChecks.h"
#include "admin/SettingsCallbacks.h"
#include "foundation/StringHelpers.h"

#include <algorithm>
#include <map>
#include <optional>

namespace {

// The one field a row stores as it stands; nothing for a row that joins
// several fields into one value, or stores a field only on a condition.
std::optional<std::string> SoleField(const FieldRow& row) {
    const std::string references = row.fieldReferences;
    if (references.empty() || references.find(',') != std::string::npos) return std::nullopt;
    const FieldReference field = ParseFieldReference(references);
    if (field.conditional) return std::nullopt;
    return field.name;
}

// Whether a row's section or key reference stands for `name`: a literal
// the same without regard to case, or "!param", which binds the parameter.
bool Names(const char* reference, const std::string& name, std::map<std::string, std::string>& posted) {
    if (reference[0] == '!') {
        posted[reference + 1] = name;
        return true;
    }
    return reference[0] != '@' && reference[0] != '\0' && StrEqualsNoCase(reference, name);
}

// The name a row's section or key reference gives with the parameters bound so far.
std::optional<std::string> NameOf(const char* reference, const std::map<std::string, std::string>& posted) {
    if (reference[0] == '@' || reference[0] == '\0') return std::nullopt;
    if (reference[0] != '!') return std::string(reference);
    const auto bound = posted.find(reference + 1);
    if (bound == posted.end()) return std::nullopt;
    return bound->second;
}

// The fields of `form` a submit would post to give what the file holds.
void PostStoredFields(const std::string& form, std::map<std::string, std::string>& posted) {
    const std::map<std::string, std::string> bound = posted;
    for (const FieldRow& row : GetAdminTables().fields) {
        if (!StrEqualsNoCase(row.form, form)) continue;
        const auto field = SoleField(row);
        const auto section = NameOf(row.section, bound);
        const auto key = NameOf(row.key, bound);
        std::string value;
        if (field && section && key && g_AdminConfig.GetValue(*section, *key, value)) posted.emplace(*field, value);
    }
}

void AddOnce(std::vector<std::string>& faults, std::string text) {
    if (std::find(faults.begin(), faults.end(), text) == faults.end()) faults.push_back(std::move(text));
}

} // namespace

std::vector<std::string> FindSettingFaults(const std::string& section, const std::string& key) {
    std::vector<std::string> faults;
    for (const FieldRow& row : GetAdminTables().fields) {
        const auto valueField = SoleField(row);
        std::map<std::string, std::string> posted;
        if (!valueField || !Names(row.section, section, posted) || !Names(row.key, key, posted)) continue;
        // What the fault of each field of ours is about.
        std::map<std::string, std::string> subjects{{*valueField, key + " in [" + section + "]"}};
        if (row.key[0] == '!') subjects[row.key + 1] = "the key " + key;
        if (row.section[0] == '!') subjects[row.section + 1] = "the section [" + section + "]";
        PostStoredFields(row.form, posted);

        CAdminRequest request(nullptr);
        for (const auto& [name, value] : posted) request.ReplaceParam(name, value);
        for (const FieldFault& fault : FindFieldFaults(request, row.form)) {
            const auto subject = subjects.find(fault.field);
            if (subject == subjects.end()) continue;
            std::string text = subject->second + ": " + fault.problem;
            if (!fault.otherSetting.empty()) text += " " + fault.otherSetting + ".";
            AddOnce(faults, std::move(text));
        }
    }
    // A port that no form stores as it stands (a gateway entry, the debug
    // relay's) is compared as stored; so is every other one no form refused.
    if (faults.empty())
        for (const std::string& clash : StoredPortClashes(section, key))
            AddOnce(faults, key + " in [" + section + "]: " + clash + ".");
    return faults;
}

bool IsStoredAsSwitch(const std::string& section, const std::string& key) {
    if (StrEqualsNoCase(section, "SNTPSERVER"))
        for (const std::string& choice : SntpScheduleKeys())
            if (StrEqualsNoCase(choice, key)) return true;
    for (const FieldRow& row : GetAdminTables().fields) {
        const auto field = SoleField(row);
        std::map<std::string, std::string> posted;
        if (field && IsCheckBoxField(*field) && Names(row.section, section, posted) && Names(row.key, key, posted))
            return true;
    }
    return false;
}
