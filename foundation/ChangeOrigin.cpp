#include "foundation/ChangeOrigin.h"

#include "foundation/SettingValues.h"
#include "foundation/StringHelpers.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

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

std::string Quoted(const std::string& text) { return "\"" + StrPrintable(text.substr(0, 200)) + "\""; }

// The value names the page the request was sent from: this host and the port
// the request came in on.
bool NamesThisPort(const std::string& value, const ChangeOrigin::Request& request, Authority& host) {
    Authority from;
    const std::optional<uint16_t> port = ParsePortNumber(request.serverPort);
    return ParseOrigin(value, request.tls, from) && ParseAuthority(request.host, from.port, host) &&
           StrEqualsNoCase(from.host, host.host) && from.port == host.port && port && from.port == *port;
}

} // namespace

const ChangeOrigin::Wording ChangeOrigin::kSave{"Die \xC4nderung", "wurde nicht gespeichert"};
const ChangeOrigin::Wording ChangeOrigin::kAction{"Der Auftrag", "wurde nicht ausgef\xFChrt"};

// The port is the one the request came in on, the configuration port the
// daemon serves its pages on. (Not the stored ConfigPort: a value saved for
// the next start must not make this start's pages refuse every change.) The
// host is an address, "localhost", this machine's name or a name the daemon
// knows for its own addresses: a name another site could point at this
// server (to act through the visitor's browser) is none of them. Both the
// Origin and the Referer must name this page where the browser sent them,
// and at least one of them must be there; a browser that says the request
// came from another site (a link or a navigation carries no Origin) is
// refused on its word.
std::optional<std::string> ChangeOrigin::Refusal(const Request& request, const Wording& wording, const OwnNames& own) {
    const std::string subject = wording.subject;
    const std::string refused = wording.refused;
    if (!request.fetchSite.empty() && !StrEqualsNoCase(request.fetchSite, "same-origin"))
        return subject + " kam nicht von einer Seite dieses Konfigurations-Ports (Sec-Fetch-Site " +
               Quoted(request.fetchSite) + ", Referer " + Quoted(request.referer) + ") und " + refused + ".";
    Authority host;
    const bool named = !request.origin.empty() || !request.referer.empty();
    for (const auto& [field, value] : {std::pair{"Origin", &request.origin}, std::pair{"Referer", &request.referer}}) {
        if (named && value->empty()) continue;
        if (!NamesThisPort(*value, request, host))
            return subject + " kam nicht von einer Seite dieses Konfigurations-Ports (" + field + " " + Quoted(*value) +
                   ", Host " + Quoted(request.host) + ") und " + refused + ".";
    }
    if (IsAddressOrLocalName(host.host) || (own.contains && own.contains(host.host))) return std::nullopt;
    std::string names = "localhost, die IP-Adressen, der Name dieses Rechners";
    if (const std::string machine = MachineName(); !machine.empty()) names += " (" + machine + ")";
    names += ", die Namen des TLS-Zertifikats";
    if (const std::string list = own.list ? own.list() : std::string(); !list.empty())
        names += " und " + StrPrintable(list);
    return subject + " " + refused + ": die Seite wurde \xFC" "ber den Namen " + Quoted(host.host) +
           " ge\xF6" "ffnet, den dieser Server nicht als seinen eigenen kennt. "
           "Genommen werden " + names + ". Einen Namen f\xFC" "gen Sie als virtuellen Host hinzu (Seite \"Web-Server\", "
           "Liste \"Virtueller Host\") oder als lokalen DNS-Namen ohne Adresse (Seite \"DNS-Server\"); oder "
           "\xF6" "ffnen Sie die Seiten \xFC" "ber die IP-Adresse des Servers.";
}
