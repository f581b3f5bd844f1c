#pragma once
// One request to the administration library: its parameters, the reading of
// the request and the writing of the reply through the host's control block,
// the access check of the page folders, the template renderer and the form
// engine. Built on the stack of HttpExtensionProc; nothing outlives it.
#include "admin/FieldChecks.h"
#include "admin/FormTables.h"
#include "foundation/ConfigFileRefusal.h"
#include "http/IsapiTypes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class CAdminRequest {
public:
    // Bodies above this are refused before anything is allocated.
    static constexpr uint32_t kMaxBody = 1024 * 1024;
    // Templates above this are not rendered.
    static constexpr uint64_t kMaxTemplate = 8 * 1024 * 1024;
    // Beside a field that applies at the next start, and where a save that
    // changed one leads.
    static constexpr const char* kNextStartNote = "<span class=\"nextstart\">(gilt ab dem n&auml;chsten Start)</span>";
    static constexpr const char* kRestartUrl = "/ixta-admin/admin/index.htm?Restart=True";

    explicit CAdminRequest(win::EXTENSION_CONTROL_BLOCK* block);
    ~CAdminRequest();
    CAdminRequest(const CAdminRequest&) = delete;
    CAdminRequest& operator=(const CAdminRequest&) = delete;

    // The request's whole work; HSE_STATUS_SUCCESS or HSE_STATUS_ERROR.
    uint32_t Dispatch();

    // ---- the frame ----
    win::ISAPI_BOOL Read(void* buffer, uint32_t& size);
    // Output is collected and handed to the host in large pieces.
    bool Write(std::string_view text);
    bool WriteBytes(const void* buffer, size_t length);
    bool Flush();
    // Only the first head goes out; without a head text the default one.
    win::ISAPI_BOOL SendHeader(const char* status, const char* head = nullptr);
    void SendErrorPage(bool loginRequired);
    void SendBadRequest();
    void SendUnavailable();
    uint32_t ReadRequest();
    void ParseParams(const std::string& text);
    // "" when absent; found tells.
    const std::string& GetParam(const std::string& name, bool* found = nullptr) const;
    const std::map<std::string, std::string>& Params() const { return params_; }
    // Appends to an existing value.
    void SetParam(const std::string& name, const std::string& value);
    bool GetServerVariable(const char* name, std::string& out);
    const std::string& Item() const { return item_; }
    void SetItem(const std::string& item) { item_ = item; }
    const std::string& CurrentPage() const { return currentPage_; }
    // A callback that could not write its file: the submit ends on the file-error page.
    void ReportFileError() { fileError_ = true; }
    // What the answer page must tell besides "stored": a value the form
    // changed or left out, a section it deleted, a folder that is missing.
    void AddNotice(std::string text) { notices_.push_back(std::move(text)); }
    // What a form callback keeps from its first phase for its second.
    std::vector<std::string>& Remembered() { return remembered_; }
    // Sets the value, replacing what was there.
    void ReplaceParam(const std::string& name, const std::string& value) { params_[name] = value; }
    // The daemon's login guard, for the logins of the self-service pages,
    // counted under the login name.
    bool IsLoginBlocked(const std::string& login);
    void CountLogin(const std::string& login, bool passed);

    // ---- access files of the page folders ----
    // A file that could not be read for want of a free descriptor is
    // "Busy": the client is told to come again (503), never asked for a
    // password or refused as if it had given a wrong one.
    enum class AccessFile { Missing, Unreadable, Busy, Read };
    static AccessFile ReadAccessFile(const std::string& path, std::vector<std::string>& lines);
    // True when a login is required; the challenge field is appended.
    static bool ParseAccessFile(const std::vector<std::string>& lines, std::string& challenge);
    static bool GetAuthUserFile(const std::vector<std::string>& lines, std::string& path);
    enum class UserFile { Granted, Refused, Busy };
    static UserFile CheckUserPassword(const std::string& path, const std::string& user, const std::string& password);
    // Pass, or refuse with the 401 answer (503 when a file could not be read for want of a descriptor) sent.
    bool CheckAccess(const std::string& page);

    // ---- the template renderer ----
    int RenderPage(const std::string& page);
    void ExpandValue(const std::string& reference, std::string& out);
    void ExpandChecked(const std::string& reference);
    void ExpandSelected(const std::string& reference);
    void ExpandField(const std::string& reference);
    void ExpandCell(const std::string& description);
    void ExpandText();
    bool LookupEditPage(std::string& section, std::string& dataFile) const;
    // List tables and option lists.
    void ExpandTable(const std::string& marker);
    void ExpandOption(const std::string& name);
    void ExpandNextStart(const std::string& reference);

    // ---- the form engine ----
    void SubmitForm();
    void DeleteEntry();

private:
    struct SubmitState;
    struct EditedEntry;

    // The option lists of ExpandOption: each gets the name it was asked by.
    struct OptionList {
        const char* name;
        std::string (CAdminRequest::*build)(const std::string& name);
    };
    static const OptionList kOptionLists[];
    std::string RasEntryOptions(const std::string& name);
    std::string MailUserOptions(const std::string& name);
    std::string RedirectActionOptions(const std::string& name);
    std::string DeleteDaysOptions(const std::string& name);
    std::string SmtpAuthOptions(const std::string& name);
    std::string Pop3AuthOptions(const std::string& name);
    std::string PopServerOptions(const std::string& name);
    std::string SmtpServerOptions(const std::string& name);
    std::string ServerIpOptions(const std::string& name);

    // Why a change is not taken from where it came; nothing when it is.
    std::optional<std::string> OriginRefusal();
    bool IsOwnName(const std::string& host);
    std::string OwnNames();
    void RefuseChange(const std::string& reason);
    bool IsKnownChange();
    void RefuseLogin(const std::string& challenge);
    void LoginGuard(uint32_t request);

    void RenderTemplate(const std::string& content);
    // The form's page again, after a refused submit: the refused fields
    // named above the form, and what was typed put back into the fields.
    void RenderRefusedForm(const std::string& content);
    std::string RefusalNotice(const std::string& content) const;
    std::string KeepTypedScript() const;
    // The page with what the submit stored and its notices after its body tag.
    void RenderWithNotices(const std::string& content);
    std::string RestartNotice() const;
    // The start-only settings whose saved value is not the one the daemon
    // took at its start, by the host's word; without it (a host that does
    // not tell), those that differ from `beforeSave`.
    std::vector<std::string> WaitingForRestart(const std::vector<std::string>& beforeSave);
    void RunMarker(size_t kind, const std::string& argument);
    void ExpandMembers();
    void ExpandLogFileList();
    void ExpandResponderFile();
    void WriteFileLines(const std::string& path, bool namesOnly);
    bool GatherEditedEntry(EditedEntry& entry);
    void AppendEntryItems(const std::string& section, const std::string& key, std::vector<std::string>& items);
    std::set<size_t> PasswordItems(const std::string& section, const std::string& key,
                                   const std::vector<std::string>* entry = nullptr) const;
    std::optional<std::string> ReferenceText(const std::vector<std::string>& parts);
    std::string StoredValueText(const std::vector<std::string>& parts, const std::string& stored);
    std::string EditedItemText(const std::string& part);

    void ProcessFieldRow(const FieldRow& row, SubmitState& state);
    bool BuildRowValue(const FieldRow& row, SubmitState& state, std::string& value);
    std::string StoredEntryKey(const FieldRow& row);
    std::string RowKey(const FieldRow& row, const std::string& section, SubmitState& state);
    void ApplyAfterSubmitRows(const std::string& form, SubmitState& state);
    // The work of a submit or a delete; the page to render next.
    // True, and a notice that says why, when the settings file does not read whole.
    bool NoteRefusedSettingsFile(ConfigFileRefusal::Then then);
    // While the settings file does not read whole, the pages show what the
    // daemon applies: its last whole reading, which may be one they never saw.
    void TakeAppliedSettings();
    std::string ApplyForm();
    std::string ApplyDelete();
    void RenderNextPage(const std::string& page);

    std::map<std::string, std::string> params_;
    win::EXTENSION_CONTROL_BLOCK* const block_;
    uint32_t requestLength_ = 0;
    bool headerSent_ = false;
    std::string item_;
    std::string currentPage_;
    std::string output_;
    bool writeFailed_ = false;
    bool fileError_ = false;
    std::vector<std::string> remembered_;
    std::vector<FieldFault> refusedFields_;
    std::vector<std::string> notices_;
    bool stored_ = false; // the answer page must say that the submit stored
    // "[SECTION] Key" of each start-only setting the submit changed.
    std::vector<std::string> startOnlyChanges_;
};

// Value helpers of the form engine.
void TrimValue(std::string& text);
void EncodeCommas(std::string& text);
void EncodeLineBreaks(std::string& text);
void StripBlanksAndLineBreaks(std::string& text);
size_t PasswordFieldIndex(const char* passwordReferences, const std::string& name);
bool GetStoredPasswordItem(const std::string& section, const std::string& key, std::string& out,
                           uint32_t passwordItem, size_t position);
// The item of the position's password (from 1) in a packed password item.
uint32_t PasswordItemFor(uint32_t passwordItem, size_t position);
void NextFreeKey(const std::string& section, const std::string& name, std::string& key);
void MailUserNamesToKeys(CConfig& config, std::string& text);
void SetPop3LocalRecipient(CConfig& config, const std::string& pop3Key, const std::string& userKey);
