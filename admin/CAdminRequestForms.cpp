// The form engine: a posted form becomes configuration changes through the
// rows of the form tables, is saved once, and leads to its next page; a
// delete link removes one list entry. Submits and deletes run one at a time.
#include "admin/AdminHome.h"
#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/CIdnaCodec.h"
#include "admin/FieldChecks.h"
#include "admin/PasswordRules.h"
#include "foundation/ConfigEdit.h"
#include "platform/FileSystem.h"
#include "foundation/MailUserEntry.h"
#include "foundation/Pop3AccountEntry.h"
#include "foundation/StartOnlySettings.h"
#include "foundation/StringHelpers.h"

#include <algorithm>
#include <cstdlib>

namespace {

const char* const kAfterSubmitPage = "admin/load_after_submit";
const char* const kFileErrorPage = "admin/error/fileerror";
const char* const kSettingsFilePage = "admin/error/settingsfile";
const char* const kPasswordGone =
    "Zu den Sternen ist kein Passwort gespeichert (der Eintrag ist neu, oder er wurde inzwischen ge\xE4ndert): bitte "
    "geben Sie das Passwort ein. Nichts wurde gespeichert.";

const FormRow* FindFormRow(const std::string& form) {
    for (const FormRow& row : GetAdminTables().forms)
        if (StrEqualsNoCase(row.form, form)) return &row;
    return nullptr;
}

const FieldRow* FindFieldRow(const std::string& form, const std::string& references) {
    for (const FieldRow& row : GetAdminTables().fields)
        if (StrEqualsNoCase(row.form, form) && StrEqualsNoCase(row.fieldReferences, references)) return &row;
    return nullptr;
}

void ToAscii(std::string& text) { CIdnaCodec().ToAscii(text); }

// A form whose every submit leads to the same page, which then shows no
// "stored" of its own.
bool RoutesEverySubmit(const std::string& form) {
    for (const AfterSubmitRow& row : GetAdminTables().afterSubmit)
        if (StrEqualsNoCase(row.form, form) && row.parameter[0] == '\0' && row.nextPage) return true;
    return false;
}

} // namespace

struct CAdminRequest::SubmitState {
    std::string rowKey;  // the key the current '@' row made
    std::string newPop3; // the submit's new POP3 key
    std::string newSmtp; // the submit's new SMTP key
    bool failed = false; // a write or save failed
    // A password field posted as shown (stars) whose stored password is
    // gone: the field, so that the page asks for it.
    std::string passwordGone;
    bool saved = false;  // a save of the submit wrote the file

    void Save() {
        if (g_AdminConfig.SaveFile())
            saved = true;
        else
            failed = true;
    }
};

// ---- value helpers ------------------------------------------------------------------

void TrimValue(std::string& text) {
    if (!text.empty()) StrTrim(text);
}

void EncodeCommas(std::string& text) { std::replace(text.begin(), text.end(), ',', '\xB6'); }

void EncodeLineBreaks(std::string& text) {
    for (char& c : text) {
        if (c == '\r') c = '\xAE';
        else if (c == '\n') c = '\xBF';
    }
}

void StripBlanksAndLineBreaks(std::string& text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\xAE' || c == '\xBF'; });
}

size_t PasswordFieldIndex(const char* passwordReferences, const std::string& name) {
    if (!passwordReferences) return 0;
    std::string list = passwordReferences;
    std::vector<std::string> names;
    CConfig::SplitConfigList(list, names);
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? 0 : static_cast<size_t>(found - names.begin()) + 1;
}

uint32_t PasswordItemFor(uint32_t passwordItem, size_t position) {
    if (passwordItem <= 100) return passwordItem;
    return position == 1 ? passwordItem / 100 : passwordItem % 100;
}

bool GetStoredPasswordItem(const std::string& section, const std::string& key, std::string& out,
                           uint32_t passwordItem, size_t position) {
    if (section.empty() || key.empty()) return false;
    std::string value;
    if (!g_AdminConfig.GetValue(section, key, value)) return false;
    std::vector<std::string> items;
    CConfig::SplitConfigList(value, items);
    const uint32_t index = PasswordItemFor(passwordItem, position);
    if (items.size() <= index) return false;
    out = items[index];
    return true;
}

void NextFreeKey(const std::string& section, const std::string& name, std::string& key) {
    std::set<long> used;
    for (const std::string& existing : SectionKeys(section)) {
        if (existing.size() <= name.size() || existing.compare(0, name.size(), name) != 0) continue;
        used.insert(std::strtol(existing.c_str() + name.size(), nullptr, 10));
    }
    long number = 1;
    while (used.count(number)) ++number;
    key = name + std::to_string(number);
}

void MailUserNamesToKeys(CConfig& config, std::string& text) {
    std::vector<std::string> addresses;
    CConfig::SplitConfigList(text, addresses);
    std::string keys;
    for (const std::string& key : SectionKeys(MailUserEntry::kSection)) {
        std::string value;
        config.GetValue(MailUserEntry::kSection, key, value);
        const MailUserEntry user = MailUserEntry::Parse(value);
        if (!user.Has(1)) continue;
        const bool listed = std::any_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
            return StrEqualsNoCase(address, user.address);
        });
        if (!listed) continue;
        if (!keys.empty()) keys += ',';
        keys += key;
    }
    text = keys;
}

void SetPop3LocalRecipient(CConfig& config, const std::string& pop3Key, const std::string& userKey) {
    std::string value;
    if (pop3Key.empty() || !config.GetValue(Pop3AccountEntry::kSection, pop3Key, value)) return;
    Pop3AccountEntry entry = Pop3AccountEntry::Parse(value);
    // A line too short to name a recipient keeps its items.
    if (entry.Has(5)) entry.recipient = userKey;
    // The page has always written the line back without a closing comma.
    entry.stored.closingComma = false;
    config.SetValue(Pop3AccountEntry::kSection, pop3Key.c_str(), entry.Write());
}

// ---- one row ----------------------------------------------------------------------

// False when the row is abandoned: a field is missing, or a password
// placeholder has no stored password to stand for.
bool CAdminRequest::BuildRowValue(const FieldRow& row, SubmitState& state, std::string& value) {
    std::vector<std::string> entries;
    SplitList(row.fieldReferences, ',', entries);
    bool any = false;
    for (const std::string& entry : entries) {
        const FieldReference ref = ParseFieldReference(entry);
        if (ref.conditional && GetParam(ref.conditionName) != ref.conditionValue) continue;
        if (any) value += ',';
        any = true;
        bool found = false;
        std::string text = GetParam(ref.name, &found);
        const bool checkbox = IsCheckBoxField(ref.name);
        if (!found && !checkbox) return false;
        const size_t position = PasswordFieldIndex(row.passwordReferences, ref.name);
        if (position && text == PasswordPlaceholder()) {
            // The placeholder is never stored as a password.
            if (!GetStoredPasswordItem(row.section, StoredEntryKey(row), text, row.passwordItem, position)) {
                state.passwordGone = ref.name;
                return false;
            }
        }
        if (ref.name == "orgPop3" && text.empty()) text = state.newPop3;
        if (ref.name == "orgSmtp" && text.empty()) text = state.newSmtp;
        if (checkbox) {
            value += text == "ON" ? "1" : "0";
            continue;
        }
        if (row.flags & kTrim) TrimValue(text);
        if (row.flags & kStripBlanksAndLineBreaks) StripBlanksAndLineBreaks(text);
        if (row.flags & kEncodeLineBreaks) EncodeLineBreaks(text);
        if (row.flags & kMailUserNamesToKeys) MailUserNamesToKeys(g_AdminConfig, text);
        if (row.flags & kEncodeCommas) EncodeCommas(text);
        if ((row.flags & kEncodePasswordCommas) && position) EncodeCommas(text);
        if ((row.flags & kToAscii) || ref.toAscii) ToAscii(text);
        value += text;
    }
    return true;
}

// The key under which the row's entry was stored when the page was shown:
// the one the page posts as its original ("org"; a user's POP3 and SMTP
// accounts have their own), or the row's own fixed key.
std::string CAdminRequest::StoredEntryKey(const FieldRow& row) {
    const char* org = row.flags & kKeyFromOrgPop3 ? "orgPop3" : row.flags & kKeyFromOrgSmtp ? "orgSmtp" : "org";
    const std::string key = row.key;
    if (key.empty() || (key[0] != '!' && key[0] != '@')) return key;
    std::string stored = GetParam(org);
    if (stored.empty() && key[0] == '!') stored = GetParam(key.substr(1));
    return stored;
}

std::string CAdminRequest::RowKey(const FieldRow& row, const std::string& section, SubmitState& state) {
    const std::string key = row.key;
    if (!key.empty() && key[0] == '!') {
        std::string named = GetParam(key.substr(1));
        if (row.flags & kTrim) TrimValue(named);
        if (row.flags & kKeyToAscii) ToAscii(named);
        return named;
    }
    if (key.empty() || key[0] != '@') return key;
    const size_t plus = key.find('+');
    const std::string list = key.substr(1, plus == std::string::npos ? std::string::npos : plus - 1);
    const std::string suffix = plus == std::string::npos ? std::string() : key.substr(plus + 1);
    if (!GetParam("org").empty()) {
        const char* org = row.flags & kKeyFromOrgPop3 ? "orgPop3" : row.flags & kKeyFromOrgSmtp ? "orgSmtp" : "org";
        return GetParam(org) + suffix;
    }
    if (!suffix.empty()) return state.rowKey + suffix;
    NextFreeKey(section, list, state.rowKey);
    if (row.flags & kNewPop3Key) state.newPop3 = state.rowKey;
    if (row.flags & kNewSmtpKey) state.newSmtp = state.rowKey;
    return state.rowKey;
}

void CAdminRequest::ProcessFieldRow(const FieldRow& row, SubmitState& state) {
    std::string value;
    if (!BuildRowValue(row, state, value)) return;
    const std::string section = row.section[0] == '!' ? GetParam(row.section + 1) : std::string(row.section);
    const std::string key = RowKey(row, section, state);
    // The validator comes first: a row it refuses deletes nothing either.
    if (row.validator && !row.validator(g_AdminConfig, *this)) return;
    if ((row.flags & kDeleteWhenEmpty) && (value.empty() || value[0] == ',')) {
        if (!section.empty() && !key.empty()) g_AdminConfig.DeleteValue(section.c_str(), key.c_str());
        return;
    }
    // An empty section or key names nothing to write.
    if (section.empty() || key.empty()) return;
    if (!g_AdminConfig.SetValue(section.c_str(), key.c_str(), value)) {
        state.failed = true;
        return;
    }
    if (row.afterWrite && !row.afterWrite(g_AdminConfig, *this, key))
        g_AdminConfig.DeleteValue(section.c_str(), key.c_str());
    if ((row.flags & kSetPop3LocalRecipient) && GetParam("org").empty())
        SetPop3LocalRecipient(g_AdminConfig, state.newPop3, key);
}

// ---- submits and deletes -------------------------------------------------------------

void CAdminRequest::ApplyAfterSubmitRows(const std::string& form, SubmitState& state) {
    for (const AfterSubmitRow& row : GetAdminTables().afterSubmit) {
        if (!StrEqualsNoCase(row.form, form) || !StrEqualsNoCase(GetParam(row.parameter), row.value)) continue;
        if (row.nextPage) {
            currentPage_ = row.nextPage;
            item_ = GetParam("Item");
        }
        if (row.section) {
            const std::string section = row.section[0] == '@' ? GetParam(row.section + 1) : std::string(row.section);
            std::vector<std::string> keys;
            SplitList(row.keys ? row.keys : "", ',', keys);
            for (const std::string& entry : keys) {
                const size_t plus = entry.find('+');
                std::string key = entry.substr(0, plus);
                const std::string suffix = plus == std::string::npos ? std::string() : entry.substr(plus + 1);
                if (!key.empty() && key[0] == '@') key = GetParam(key.substr(1));
                key += suffix;
                if (!section.empty() && !key.empty()) g_AdminConfig.DeleteValue(section.c_str(), key.c_str());
            }
            if (!keys.empty()) state.Save();
        }
        if (row.callback) {
            row.callback(g_AdminConfig, *this);
            state.Save();
        }
    }
}

// The store does not take a settings file that does not read whole: its
// pages show what it read whole last, and it saves nothing over the file.
bool CAdminRequest::NoteRefusedSettingsFile(ConfigFileRefusal::Then then) {
    const bool anyRead = g_AdminConfig.Generation() != 0; // looks at the file as a read does
    const auto refusal = g_AdminConfig.Refusal();
    if (!refusal) return false;
    if (then == ConfigFileRefusal::Then::Shown && !anyRead) then = ConfigFileRefusal::Then::NoneShown;
    AddNotice(refusal->Text(platform::AbsolutePath(g_AdminConfig.GetFileName()), then));
    return true;
}

// The pages keep a store of their own within the daemon's process: after a
// restart it has read nothing whole when the file was damaged before the
// first page, and it may have missed a whole state the daemon read.
void CAdminRequest::TakeAppliedSettings() {
    g_AdminConfig.Generation(); // looks at the file as a read does
    if (!g_AdminConfig.Refusal()) return;
    uint32_t size = 0;
    std::string text;
    // The settings may change between the two calls: the second is told the size anew.
    for (int attempt = 0; attempt < 3; ++attempt) {
        text.resize(size);
        const bool taken = block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_APPLIED_SETTINGS,
                                                         text.data(), &size, nullptr);
        if (taken && size <= text.size()) {
            text.resize(size);
            if (!text.empty()) g_AdminConfig.TakeOthersReading(text);
            return;
        }
        if (size <= text.size()) return; // nothing read whole, or a host without the request
    }
}

void CAdminRequest::RenderNextPage(const std::string& page) {
    currentPage_ = page;
    RenderPage(page);
}

// The changes run one at a time, each a single edit of "Ixta.ini" from its
// checks to its last save, so that no other writer's save comes between; the
// next page is rendered after the locks are let go, so a slow client holds up
// no other submit.
void CAdminRequest::SubmitForm() { RenderNextPage(ApplyForm()); }

std::string CAdminRequest::ApplyForm() {
    // The edit also makes submits and deletes run one at a time: no save
    // writes half of another request's changes.
    const ConfigEdit edit(g_AdminConfig);
    if (!edit.Held()) return kFileErrorPage;
    if (NoteRefusedSettingsFile(ConfigFileRefusal::Then::NotSaved)) return kSettingsFilePage;
    currentPage_ = kAfterSubmitPage;
    // The entry a list page's action names, for the callbacks of its routing rows.
    item_ = GetParam("Item");
    const std::string form = GetParam("form");
    const FormRow* row = FindFormRow(form);
    if (!row) return kAfterSubmitPage;
    // A refused form stores nothing and comes back with what was typed; an
    // edit page shows the entry it was posted for.
    refusedFields_ = FindFieldFaults(*this, form);
    if (!refusedFields_.empty()) {
        if (item_.empty()) item_ = GetParam("org");
        return form;
    }
    SubmitState state;
    std::vector<std::string> entries;
    SplitList(row->fieldList ? row->fieldList : "", ',', entries);
    const std::vector<std::string> startOnly = StartOnlySettings::Snapshot(g_AdminConfig);
    if (row->callback) row->callback(g_AdminConfig, *this, 0);
    for (const std::string& entry : entries)
        if (const FieldRow* field = FindFieldRow(form, entry)) ProcessFieldRow(*field, state);
    // A form is stored whole or not at all: what a row failed leaves
    // unwritten, neither the other files nor "Ixta.ini" take the rest (the
    // edit forgets the changes it did not save).
    if (!state.passwordGone.empty()) {
        refusedFields_.push_back({state.passwordGone, kPasswordGone, "", "", ""});
        if (item_.empty()) item_ = GetParam("org");
        return form;
    }
    if (state.failed) return kFileErrorPage;
    if (row->callback) row->callback(g_AdminConfig, *this, 1);
    if (fileError_) return kFileErrorPage;
    state.Save();
    ApplyAfterSubmitRows(form, state);
    // A file moved away at the moment of the save (an editor's replace) was
    // not written: said so, unless an earlier save of this submit wrote it.
    if (state.failed && !state.saved && NoteRefusedSettingsFile(ConfigFileRefusal::Then::NotSaved))
        return kSettingsFilePage;
    if (state.failed || fileError_) return kFileErrorPage;
    stored_ = RoutesEverySubmit(form);
    startOnlyChanges_ = WaitingForRestart(startOnly);
    return currentPage_;
}

void CAdminRequest::DeleteEntry() { RenderNextPage(ApplyDelete()); }

std::string CAdminRequest::ApplyDelete() {
    // The edit also makes submits and deletes run one at a time: no save
    // writes half of another request's changes.
    const ConfigEdit edit(g_AdminConfig);
    if (!edit.Held()) return kFileErrorPage;
    if (NoteRefusedSettingsFile(ConfigFileRefusal::Then::NotSaved)) return kSettingsFilePage;
    const std::string& key = GetParam("delete");
    const std::string& listPage = GetParam("form");
    const auto deletes = GetAdminTables().deletes;
    const auto row = std::find_if(deletes.begin(), deletes.end(),
                                  [&](const DeleteRow& candidate) { return listPage == candidate.listPage; });
    if (row == deletes.end()) return kAfterSubmitPage;
    const std::vector<std::string> startOnly = StartOnlySettings::Snapshot(g_AdminConfig);
    if (row->callback) row->callback(g_AdminConfig, *this);
    std::vector<std::string> sections;
    SplitList(row->sections, '/', sections);
    if (sections.size() > 1 && sections[1] == "POP3SERVERS") {
        const std::string account = UserPop3AccountKey(key);
        if (!account.empty()) g_AdminConfig.DeleteValue("POP3SERVERS", account.c_str());
    }
    if (sections.size() > 2 && sections[2] == "SMTPSERVER") {
        const std::string account = UserSmtpAccountKey(key);
        if (!account.empty()) g_AdminConfig.DeleteValue("SMTPSERVER", account.c_str());
    }
    if (!sections.empty()) g_AdminConfig.DeleteValue(sections[0].c_str(), key.c_str());
    if (!g_AdminConfig.SaveFile()) {
        // As for a submit: a file moved away at the moment of the save was not written.
        if (NoteRefusedSettingsFile(ConfigFileRefusal::Then::NotSaved)) return kSettingsFilePage;
        return kFileErrorPage;
    }
    if (fileError_) return kFileErrorPage;
    startOnlyChanges_ = WaitingForRestart(startOnly);
    return kAfterSubmitPage;
}

std::vector<std::string> CAdminRequest::WaitingForRestart(const std::vector<std::string>& beforeSave) {
    std::string running;
    const std::vector<std::string> taken =
        GetServerVariable("IXTA_START_SETTINGS", running) ? StartOnlySettings::FromText(running) : beforeSave;
    return StartOnlySettings::Changed(taken, StartOnlySettings::Snapshot(g_AdminConfig));
}
