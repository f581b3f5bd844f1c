// The request frame: parameters, reading the request, writing the reply and
// the dispatch to the access check, the renderer and the form engine.
#include "admin/CAdminRequest.h"

#include "admin/AdminHome.h"
#include "admin/AdminText.h"
#include "foundation/CLanguage.h"
#include "foundation/SettingValues.h"
#include "foundation/StartOnlySettings.h"
#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kHseIoSync = 1;
constexpr size_t kFlushSize = 32 * 1024;
constexpr size_t kServerVariableSize = 1024;
constexpr const char* kStartPage = "admin/index";
constexpr uint32_t kLongServerVariableSize = 1 << 20;
const char* const kBadRequestPage = "<html><head><title>Error</title></head><body>Error</body></html>";
const char* const kFaultDefault =
    "Interner Fehler der Administration. Bitte melden Sie den Fehler mit der aufgerufenen Seite dem Hersteller.";

std::string DefaultHead() {
    char head[160];
    std::snprintf(head, sizeof head, "Content-Type: text/html; charset=%.30s\r\nConnection: close\r\n\r\n",
                  CLanguage::GetText(-1, "iso-8859-1"));
    return head;
}

struct Authority {
    std::string host;
    long port = 0;
};

// "host[:port]" or "[v6]:port"; false for anything else.
bool ParseAuthority(std::string_view text, long defaultPort, Authority& out) {
    if (text.empty() || text.find('@') != std::string_view::npos) return false;
    std::string_view portText;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        out.host = std::string(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) portText = rest.substr(1);
    } else {
        const size_t colon = text.find(':');
        out.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) portText = text.substr(colon + 1);
    }
    out.port = defaultPort;
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos) return false;
        out.port = std::atol(std::string(portText).c_str());
    }
    return !out.host.empty();
}

// The authority of an Origin or Referer value, which must name the scheme
// the request itself came in on: a page served over the other one is
// another origin.
bool ParseOrigin(std::string_view url, bool tls, Authority& out) {
    const std::string_view scheme = tls ? "https://" : "http://";
    if (!StrStartsWithNoCase(url, scheme)) return false;
    url.remove_prefix(scheme.size());
    return ParseAuthority(url.substr(0, url.find_first_of("/?#")), tls ? 443 : 80, out);
}

std::string MachineName() {
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

// An address, "localhost" or this machine's name; the daemon's own names are
// asked of it.
bool IsAddressOrLocalName(const std::string& host) {
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
        return true;
    return StrEqualsNoCase(host, "localhost") || StrEqualsNoCase(host, MachineName());
}

} // namespace

CAdminRequest::CAdminRequest(win::EXTENSION_CONTROL_BLOCK* block) : block_(block) {}

CAdminRequest::~CAdminRequest() = default;

// ---- reading ------------------------------------------------------------------

win::ISAPI_BOOL CAdminRequest::Read(void* buffer, uint32_t& size) {
    return block_->ReadClient(block_->ConnID, buffer, &size);
}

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
        size_t have = std::min<size_t>(block_->cbAvailable, total);
        if (have > 0 && block_->lpbData) std::memcpy(text.data(), block_->lpbData, have);
        while (have < total) {
            uint32_t size = static_cast<uint32_t>(total - have);
            if (!Read(text.data() + have, size)) {
                SendBadRequest();
                return win::HSE_STATUS_ERROR;
            }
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
        const size_t eq = segment.find('=');
        if (eq == std::string::npos) continue;
        std::string name = segment.substr(0, eq);
        std::string value = segment.substr(eq + 1);
        // Decoding stops at a NUL byte, which so never reaches a value.
        for (std::string* part : {&name, &value}) {
            FormDecodeInPlace(part->data());
            part->resize(std::strlen(part->c_str()));
        }
        SetParam(name, value);
    }
}

const std::string& CAdminRequest::GetParam(const std::string& name, bool* found) const {
    static const std::string kEmpty;
    const auto it = name.empty() ? params_.end() : params_.find(name);
    if (found) *found = it != params_.end();
    return it == params_.end() ? kEmpty : it->second;
}

void CAdminRequest::SetParam(const std::string& name, const std::string& value) { params_[name] += value; }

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

bool CAdminRequest::WriteBytes(const void* buffer, size_t length) {
    output_.append(static_cast<const char*>(buffer), length);
    return output_.size() < kFlushSize || Flush();
}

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

win::ISAPI_BOOL CAdminRequest::SendHeader(const char* status, const char* head) {
    if (headerSent_) return win::ISAPI_TRUE;
    headerSent_ = true;
    const std::string text = head ? std::string(head) : DefaultHead();
    return block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_SEND_RESPONSE_HEADER,
                                         const_cast<char*>(status), nullptr,
                                         reinterpret_cast<uint32_t*>(const_cast<char*>(text.c_str())));
}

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

// A change must come from a page of this server: the browser's Origin (else
// its Referer) names the Host the request was sent to, and the port is the
// one the request came in on, the configuration port the daemon serves these
// pages on. (Not the stored ConfigPort: a value saved for the next start must
// not make this start's pages refuse every change.) The host is an address,
// "localhost", this machine's name or a name the daemon knows for its own
// addresses: a name another site could point at this server (to change its
// settings through the visitor's browser) is none of them.
std::optional<std::string> CAdminRequest::OriginRefusal() {
    std::string origin;
    GetServerVariable("HTTP_ORIGIN", origin);
    if (origin.empty()) GetServerVariable("HTTP_REFERER", origin);
    std::string hostField, https, serverPort;
    GetServerVariable("HTTP_HOST", hostField);
    GetServerVariable("HTTPS", https);
    GetServerVariable("SERVER_PORT", serverPort);
    Authority from, host;
    const std::optional<uint16_t> port = ParsePortNumber(serverPort);
    if (!ParseOrigin(origin, StrEqualsNoCase(https, "on"), from) || !ParseAuthority(hostField, from.port, host) ||
        !StrEqualsNoCase(from.host, host.host) || from.port != host.port || !port || from.port != *port)
        return "Die \xC4nderung kam nicht von einer Seite dieses Konfigurations-Ports (Origin \"" +
               StrPrintable(origin.substr(0, 200)) + "\", Host \"" + StrPrintable(hostField.substr(0, 200)) +
               "\") und wurde nicht gespeichert.";
    if (IsAddressOrLocalName(host.host) || IsOwnName(host.host)) return std::nullopt;
    std::string names = "localhost, die IP-Adressen, der Name dieses Rechners";
    if (const std::string machine = MachineName(); !machine.empty()) names += " (" + machine + ")";
    names += ", die Namen des TLS-Zertifikats";
    if (const std::string own = OwnNames(); !own.empty()) names += " und " + own;
    return "Die \xC4nderung wurde nicht gespeichert: die Seite wurde \xFC" "ber den Namen \"" +
           StrPrintable(host.host.substr(0, 200)) + "\" ge\xF6" "ffnet, den dieser Server nicht als seinen eigenen kennt. "
           "Genommen werden " + names + ". Einen Namen f\xFC" "gen Sie als virtuellen Host hinzu (Seite \"Web-Server\", "
           "Liste \"Virtueller Host\") oder als lokalen DNS-Namen ohne Adresse (Seite \"DNS-Server\"); oder "
           "\xF6" "ffnen Sie die Seiten \xFC" "ber die IP-Adresse des Servers.";
}

bool CAdminRequest::IsOwnName(const std::string& host) {
    std::string name = host.substr(0, 255);
    uint32_t size = 0;
    return block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_OWN_NAME, name.data(), &size, nullptr);
}

std::string CAdminRequest::OwnNames() {
    char buffer[4096] = {};
    uint32_t size = sizeof buffer;
    if (!block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_OWN_NAMES, buffer, &size, nullptr)) return {};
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
    std::string line = "Konfiguration: " + (peer.empty() ? std::string() : peer + ": ") + reason;
    block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_CLIENT_LOG_LINE, line.data(), nullptr, nullptr);
}

bool CAdminRequest::IsKnownChange() {
    if (!GetParam("delete").empty()) return true;
    const std::string& form = GetParam("form");
    const auto forms = GetAdminTables().forms;
    return std::any_of(forms.begin(), forms.end(), [&](const FormRow& row) { return StrEqualsNoCase(row.form, form); });
}

uint32_t CAdminRequest::Dispatch() {
    try {
        if (const uint32_t status = ReadRequest(); status != win::HSE_STATUS_SUCCESS) {
            Flush();
            return status;
        }
        TakeAppliedSettings();
        const std::string& load = GetParam("load");
        const std::string page = !load.empty() ? load : GetParam("form");
        if (!page.empty()) {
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
        SendHeader("200 OK");
        Write("<html><head><title>Ixta Server Administration</title></head><body><br>");
        Write(CLanguage::GetText(2002, kFaultDefault));
        Write("</body></html>");
    }
    Flush();
    return win::HSE_STATUS_SUCCESS;
}
