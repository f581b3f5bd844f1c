// The request frame: parameters, reading the request, writing the reply and
// the dispatch to the access check, the renderer and the form engine.
#include "admin/CAdminRequest.h"

#include "admin/AdminHome.h"
#include "admin/AdminText.h"
#include "foundation/CLanguage.h"
#include "foundation/ChangeOrigin.h"
#include "foundation/SettingValues.h"
#include "foundation/StartOnlySettings.h"
#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Asks for a synchronous write: Flush empties its buffer as soon as WriteClient returns.
constexpr uint32_t kHseIoSync = 1;
constexpr size_t kFlushSize = 32 * 1024;
constexpr size_t kServerVariableSize = 1024;
constexpr const char* kStartPage = "admin/index";
// Upper bound for the size the host asks for, checked before that much memory is allocated.
constexpr uint32_t kLongServerVariableSize = 1 << 20;
const char* const kBadRequestPage = "<html><head><title>Error</title></head><body>Error</body></html>";
const char* const kFaultDefault =
    "Interner Fehler der Administration. Bitte melden Sie den Fehler mit der aufgerufenen Seite dem Hersteller.";

std::string DefaultHead() {
    // The fixed text takes 56 characters and the character set at most 30, so the head fits with
    // room to spare.
    char head[160];
    std::snprintf(head, sizeof head, "Content-Type: text/html; charset=%.30s\r\nConnection: close\r\n\r\n",
                  CLanguage::GetText(-1, "iso-8859-1"));
    return head;
}

} // namespace

CAdminRequest::CAdminRequest(win::EXTENSION_CONTROL_BLOCK* block) : block_(block) {}

CAdminRequest::~CAdminRequest() = default;

// ---- reading ------------------------------------------------------------------

win::ISAPI_BOOL CAdminRequest::Read(void* buffer, uint32_t& size) {
    return block_->ReadClient(block_->ConnID, buffer, &size);
}

// Takes the parameters from the query string of a GET or the body of a POST and hands them to
// ParseParams; other methods get the 400 page. On an error the page is only collected, and
// Dispatch flushes it.
uint32_t CAdminRequest::ReadRequest() {
    const char* method = block_->lpszMethod ? block_->lpszMethod : "";
    std::string text;
    if (StrEqualsNoCase(method, "GET")) {
        text = block_->lpszQueryString ? block_->lpszQueryString : "";
        requestLength_ = static_cast<uint32_t>(text.size());
    } else if (StrEqualsNoCase(method, "POST")) {
        const uint32_t total = block_->cbTotalBytes;
        if (total > kMaxBody) {
            SendBadRequest();
            return win::HSE_STATUS_ERROR;
        }
        text.assign(total, '\0');
        // The host may already hold the first part of the body. The smaller of the two sizes keeps
        // the copy inside the buffer.
        size_t have = std::min<size_t>(block_->cbAvailable, total);
        if (have > 0 && block_->lpbData) std::memcpy(text.data(), block_->lpbData, have);
        // size carries the room left in and the bytes read out. Of 5000 bytes with 2000 at hand,
        // the first call asks for 3000; if 1000 arrive, the next asks for 2000.
        while (have < total) {
            uint32_t size = static_cast<uint32_t>(total - have);
            if (!Read(text.data() + have, size)) {
                SendBadRequest();
                return win::HSE_STATUS_ERROR;
            }
            // No more bytes are coming: the body is cut to what arrived and parsed as it is.
            if (size == 0) break;
            have += std::min<size_t>(size, total - have);
        }
        text.resize(have);
        requestLength_ = total;
    } else {
        SendBadRequest();
        return win::HSE_STATUS_ERROR;
    }
    // Trailing blanks and line ends are no part of the last value; the first byte always stays.
    size_t end = text.size();
    while (end > 1 && (text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    text.resize(end);
    ParseParams(text);
    return win::HSE_STATUS_SUCCESS;
}

// Splits before decoding, so an encoded '&' or '=' stays part of its value. A segment that starts
// with a double quote runs to the next quote: "a=1&2"&b=3 gives a the value 1&2 and b the value 3.
// The '&' after the closing quote yields an empty segment, which is dropped like any other without
// '='.
void CAdminRequest::ParseParams(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
        char end = '&';
        if (text[pos] == '"') {
            ++pos;
            end = '"';
        }
        size_t stop = text.find(end, pos);
        if (stop == std::string::npos) stop = text.size();
        const std::string segment = text.substr(pos, stop - pos);
        pos = stop + 1;
        // Only the first '=' separates, so x=a=b gives x the value a=b.
        const size_t eq = segment.find('=');
        if (eq == std::string::npos) continue;
        std::string name = segment.substr(0, eq);
        std::string value = segment.substr(eq + 1);
        // Decoding stops at a NUL byte, which so never reaches a value.
        for (std::string* part : {&name, &value}) {
            FormDecodeInPlace(part->data());
            part->resize(std::strlen(part->c_str()));
        }
        // SetParam appends, so a name sent twice joins its values: a=1&a=2 gives 12.
        SetParam(name, value);
    }
}

// Returns a reference into the map, or to one shared empty string when the name is absent. Adding
// other parameters leaves the reference valid, but a change to the same parameter shows through
// it.
const std::string& CAdminRequest::GetParam(const std::string& name, bool* found) const {
    static const std::string kEmpty;
    const auto it = name.empty() ? params_.end() : params_.find(name);
    if (found) *found = it != params_.end();
    return it == params_.end() ? kEmpty : it->second;
}

void CAdminRequest::SetParam(const std::string& name, const std::string& value) { params_[name] += value; }

// Writes to out only on success, which lets callers ignore the result and go on with what out held
// before. A short value is read through the stack buffer, a longer one in a second call with the
// size the host named.
bool CAdminRequest::GetServerVariable(const char* name, std::string& out) {
    char buffer[kServerVariableSize] = {};
    uint32_t size = sizeof buffer;
    if (block_->GetServerVariable(block_->ConnID, const_cast<char*>(name), buffer, &size)) {
        out.assign(buffer, strnlen(buffer, sizeof buffer));
        return true;
    }
    // A longer value (the start-only settings of many adapters): the host
    // said how much room it needs.
    if (size <= sizeof buffer || size > kLongServerVariableSize) return false;
    std::string room(size, '\0');
    if (!block_->GetServerVariable(block_->ConnID, const_cast<char*>(name), room.data(), &size)) return false;
    out.assign(room.c_str(), strnlen(room.c_str(), room.size()));
    return true;
}

// ---- writing ------------------------------------------------------------------

bool CAdminRequest::Write(std::string_view text) { return WriteBytes(text.data(), text.size()); }

// True for less than kFlushSize collected bytes says only that they are held; a failed write shows
// at the next flush.
bool CAdminRequest::WriteBytes(const void* buffer, size_t length) {
    output_.append(static_cast<const char*>(buffer), length);
    return output_.size() < kFlushSize || Flush();
}

// After one failed write the flag stays set, and later output is dropped without calling the host
// again.
bool CAdminRequest::Flush() {
    if (output_.empty() || writeFailed_) {
        output_.clear();
        return !writeFailed_;
    }
    uint32_t length = static_cast<uint32_t>(output_.size());
    writeFailed_ = !block_->WriteClient(block_->ConnID, output_.data(), &length, kHseIoSync);
    output_.clear();
    return !writeFailed_;
}

// The head goes straight to the host while the body waits in output_. It must therefore be sent
// before kFlushSize bytes are collected, or part of the body would go out ahead of it.
win::ISAPI_BOOL CAdminRequest::SendHeader(const char* status, const char* head) {
    if (headerSent_) return win::ISAPI_TRUE;
    // Set before the call, so a head that fails to go out is not tried a second time.
    headerSent_ = true;
    const std::string text = head ? std::string(head) : DefaultHead();
    // The interface passes the head text through its uint32_t pointer; text has to live until the
    // call returns.
    return block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_SEND_RESPONSE_HEADER,
                                         const_cast<char*>(status), nullptr,
                                         reinterpret_cast<uint32_t*>(const_cast<char*>(text.c_str())));
}

// Writes the body only; the status and head are up to the caller, as Dispatch does for an unsafe
// page name.
void CAdminRequest::SendErrorPage(bool loginRequired) {
    Write("<html><head><title>");
    Write(loginRequired ? CLanguage::GetText(2119, "Autorisation erforderlich")
                        : CLanguage::GetText(2100, "Seite nicht gefunden"));
    Write("</title></head><body><br>");
    Write(loginRequired ? CLanguage::GetText(2120, "Anmeldung mit Benutzerkennung und Passwort erforderlich !")
                        : CLanguage::GetText(2101, "Die Seite wurde nicht gefunden, oder Fehler beim laden !"));
    Write("</body></html>");
}

void CAdminRequest::SendBadRequest() {
    SendHeader("400 Bad request");
    Write(kBadRequestPage);
}

void CAdminRequest::SendUnavailable() {
    SendHeader("503 Service Unavailable", "Content-Type: text/plain\r\n\r\n");
    Write("Service Unavailable");
}

// ---- dispatching --------------------------------------------------------------

// A change must come from a page of this server (the one rule of every
// acting request of the configuration port).
std::optional<std::string> CAdminRequest::OriginRefusal() {
    ChangeOrigin::Request request;
    // The results are ignored on purpose: a header the client did not send leaves its field empty
    // for ChangeOrigin to judge.
    GetServerVariable("HTTP_ORIGIN", request.origin);
    GetServerVariable("HTTP_REFERER", request.referer);
    GetServerVariable("HTTP_SEC_FETCH_SITE", request.fetchSite);
    GetServerVariable("HTTP_HOST", request.host);
    std::string https;
    GetServerVariable("HTTPS", https);
    request.tls = StrEqualsNoCase(https, "on");
    GetServerVariable("SERVER_PORT", request.serverPort);
    return ChangeOrigin::Refusal(request, ChangeOrigin::kSave,
                                 {[this](const std::string& host) { return IsOwnName(host); },
                                  [this] { return OwnNames(); }});
}

bool CAdminRequest::IsOwnName(const std::string& host) {
    std::string name = host.substr(0, 255);
    uint32_t size = 0;
    // The host's return value is the answer itself. The name goes in as a copy because the
    // interface takes a writable buffer.
    return block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_OWN_NAME, name.data(), &size, nullptr);
}

std::string CAdminRequest::OwnNames() {
    char buffer[4096] = {};
    uint32_t size = sizeof buffer;
    if (!block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_OWN_NAMES, buffer, &size, nullptr)) return {};
    // strnlen stays inside the buffer even if the host fills it without a closing NUL.
    return StrPrintable(std::string(buffer, strnlen(buffer, sizeof buffer)));
}

// Refused with a page that says why, and the same in "Server.log".
void CAdminRequest::RefuseChange(const std::string& reason) {
    SendHeader("403 Forbidden");
    Write("<html><head><title>\xC4nderung abgelehnt</title></head><body><h1>\xC4nderung abgelehnt</h1><p>");
    Write(HtmlEscape(reason));
    Write("</p></body></html>");
    std::string peer;
    GetServerVariable("REMOTE_ADDR", peer);
    // Without a known peer, both the address and its colon are left out of the log line.
    std::string line = "Konfiguration: " + (peer.empty() ? std::string() : peer + ": ") + reason;
    block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_CLIENT_LOG_LINE, line.data(), nullptr, nullptr);
}

// True for a delete, or for a form that has a row in the form tables, compared without regard to
// case.
bool CAdminRequest::IsKnownChange() {
    if (!GetParam("delete").empty()) return true;
    const std::string& form = GetParam("form");
    const auto forms = GetAdminTables().forms;
    return std::any_of(forms.begin(), forms.end(), [&](const FormRow& row) { return StrEqualsNoCase(row.form, form); });
}

// Runs the request in a fixed order: read, check the page name, check access, check the origin of
// a change, and only then render, delete or submit. Each refusal has to come before the 200 head,
// because only the first head goes out. Each early return flushes for itself, as shorter replies
// would otherwise stay in output_.
uint32_t CAdminRequest::Dispatch() {
    try {
        if (const uint32_t status = ReadRequest(); status != win::HSE_STATUS_SUCCESS) {
            Flush();
            return status;
        }
        TakeAppliedSettings();
        const std::string& load = GetParam("load");
        // load goes before form, so a request that carries both is checked and answered as a page
        // view.
        const std::string page = !load.empty() ? load : GetParam("form");
        if (!page.empty()) {
            // Comes before CheckAccess, so that no unchecked name is used to look for access
            // files. The answer is the page for a page not found, with status 200.
            if (!IsSafePageName(page)) {
                SendHeader("200 OK");
                SendErrorPage(false);
                Flush();
                return win::HSE_STATUS_SUCCESS;
            }
            if (!CheckAccess(page)) {
                Flush();
                return win::HSE_STATUS_SUCCESS;
            }
        }
        if (load.empty() && IsKnownChange()) {
            if (const auto refusal = OriginRefusal()) {
                RefuseChange(*refusal);
                Flush();
                return win::HSE_STATUS_SUCCESS;
            }
        }
        SendHeader("200 OK");
        if (!load.empty()) {
            // Set before rendering, so that Item() and CurrentPage() already describe this page
            // while it is built.
            item_ = GetParam("Item");
            currentPage_ = load;
            NoteRefusedSettingsFile(ConfigFileRefusal::Then::Shown);
            // While a restart is owed, the start page says for which fields.
            if (StrEqualsNoCase(load, kStartPage))
                startOnlyChanges_ = WaitingForRestart(StartOnlySettings::Snapshot(g_AdminConfig));
            RenderPage(load);
        } else if (!GetParam("delete").empty()) {
            DeleteEntry();
        } else {
            SubmitForm();
        }
    } catch (...) {
        // Does nothing if a head went out before the exception. The fault text then follows
        // whatever the page had already written, and the host still gets HSE_STATUS_SUCCESS.
        SendHeader("200 OK");
        Write("<html><head><title>Ixta Server Administration</title></head><body><br>");
        Write(CLanguage::GetText(2002, kFaultDefault));
        Write("</body></html>");
    }
    // Sends what is left below kFlushSize, which for a small page is the entire body.
    Flush();
    return win::HSE_STATUS_SUCCESS;
}
