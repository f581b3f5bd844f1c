/*
 * Looks up a request's named value in three steps: the table of fixed names, then REMOTE_USER for
 * filters, then the request field behind an HTTP_ name. The kind of caller decides which table
 * names match, how strictly letter case counts, and which authorization field supplies the login.
 * Each table entry computes its text from the source record when asked. An absent optional means
 * there is no value, which differs from an empty string, and CopyServerVariable turns that
 * difference into the caller's result and errno.
 */
#include "http/IsapiServerVariables.h"

#include "foundation/CConfig.h"
#include "foundation/CVersion.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpHeader.h"
#include "foundation/Base64.h"
#include "platform/WinConstants.h"
#include "server/CConnection.h"
#include "server/ServiceTable.h"
#include "server/StartSettings.h"
#include "http/CHttpServer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using Value = std::optional<std::string>;
using Source = ServerVariableSource;

// Counts Base64 characters, not decoded bytes: 1023 characters carry at most 767 bytes of
// "user:password". Anything beyond is cut off before decoding.
constexpr size_t kMaxCredentials = 1023;

// How filters see a name of the table.
enum class ForFilters {
    No,        // not offered
    AnyCase,   // as for extensions
    ExactCase, // only written in upper case
};

// The value function is a plain pointer, so an entry's lambda can capture nothing and must take
// all it needs from the source. The proxy flag matters only to the entries that read the
// authorization field.
struct Variable {
    const char* name;
    ForFilters filters;
    Value (*value)(const Source& source, bool proxy);
};

// Walks the fields with one index shared by both GetHeaderField calls, name first and value
// second; the calls must stay in pairs or names and values change places. A null value is written
// as empty text.
std::string FieldLines(const CHttpHeader& header, bool asVariables) {
    std::string out;
    size_t index = header.GetFirstFieldIndex();
    while (const char* name = header.GetHeaderField(index)) {
        const char* value = header.GetHeaderField(index);
        std::string line = std::string(name) + " " + (value ? value : "") + "\r\n";
        if (asVariables) {
            // The space joined in above guarantees a match, so end is a real position. Only the
            // name is rewritten: "User-Agent: a-b" becomes "HTTP_USER_AGENT: a-b". The prefix goes
            // in after the loop because end counts from the unprefixed start.
            const size_t end = line.find_first_of(": ");
            for (size_t i = 0; i < end; ++i)
                line[i] = line[i] == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
            line.insert(0, "HTTP_");
        }
        out += line;
    }
    return out;
}

// The part after the last folder separator, or up to and including it.
std::string AfterLastSeparator(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
// Without a separator this gives an empty string while AfterLastSeparator gives the whole path, so
// the two halves always join to the path they came from.
std::string UpToLastSeparator(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The HTTPS port the daemon runs on at this moment.
// The request came over TLS: the HTTPS port, or the configuration port
// served with HttpsConfig. A port whose TLS failed to load serves plain HTTP.
bool OverTls(const Source& source) { return source.connection.clientSocket.sslOn; }

const char* AuthorizationField(bool proxy) { return proxy ? "Proxy-Authorization:" : "Authorization:"; }

// The decoded "user:password" of a Basic login, or nothing.
Value Credentials(const Source& source, bool proxy, bool wantUser) {
    // Takes what follows the first blank and splits the decoded text at its first colon, so a
    // password may contain colons: "Basic dTpwOnE=" decodes to "u:p:q", user "u" and password
    // "p:q". A missing blank or colon means no value.
    const std::string field = source.header.GetHeader(AuthorizationField(proxy));
    const size_t blank = field.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    const std::string decoded = DecodeBase64(field.substr(blank + 1, kMaxCredentials));
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return wantUser ? decoded.substr(0, colon) : decoded.substr(colon + 1);
}

std::string UrlOf(const Source& s) { return s.header.GetPath() + s.header.GetPathInfo(); }

// The first matching entry wins and ends the search, even if its function returns nothing. An
// entry marked No is skipped for filters, and the name can still reach the HTTP_ rule. ALL_RAW
// closes its lines with an empty line; ALL_HTTP does not.
const Variable kVariables[] = {
    {"ALL_HTTP", ForFilters::AnyCase, [](const Source& s, bool) -> Value { return FieldLines(s.header, true); }},
    {"ALL_RAW", ForFilters::ExactCase,
     [](const Source& s, bool) -> Value { return FieldLines(s.header, false) + "\r\n"; }},
    {"SCRIPT_NAME", ForFilters::No,
     [](const Source& s, bool) -> Value {
         // The folder comes from the URL and the file name from the disk path: "/app/" mapped to
         // "/srv/app/index.dll" gives "/app/index.dll".
         return UpToLastSeparator(s.header.GetPath()) + AfterLastSeparator(s.translatedPath);
     }},
    {"PATH_TRANSLATED", ForFilters::No, [](const Source& s, bool) -> Value { return s.translatedPath; }},
    {"REQUEST_METHOD", ForFilters::AnyCase, [](const Source& s, bool) -> Value { return s.header.GetMethod(); }},
    {"REQUEST_URI", ForFilters::No,
     [](const Source& s, bool) -> Value {
         const std::string& query = s.header.GetQuery();
         return UrlOf(s) + (query.empty() ? "" : "?" + query);
     }},
    {"SERVER_NAME", ForFilters::ExactCase, [](const Source& s, bool) -> Value { return s.connection.localAddress; }},
    {"SERVER_PORT", ForFilters::ExactCase,
     [](const Source& s, bool) -> Value { return std::to_string(s.connection.localPort); }},
    {"SERVER_PORT_SECURE", ForFilters::ExactCase,
     [](const Source& s, bool) -> Value { return std::string(OverTls(s) ? "1" : "0"); }},
    {"SERVER_PROTOCOL", ForFilters::ExactCase,
     [](const Source& s, bool) -> Value {
         char text[32];
         // The header holds the version as ten times its number, so 11 prints as "HTTP/1.1" and 10
         // as "HTTP/1.0".
         std::snprintf(text, sizeof text, "HTTP/%1.1f", s.header.version / 10.0);
         return std::string(text);
     }},
    {"SERVER_SOFTWARE", ForFilters::ExactCase,
     [](const Source&, bool) -> Value { return "Ixta Server/" + CVersion().GetFileVersion(); }},
    {"GATEWAY_INTERFACE", ForFilters::No, [](const Source&, bool) -> Value { return std::string("CGI/1.1"); }},
    {"URL", ForFilters::AnyCase, [](const Source& s, bool) -> Value { return UrlOf(s); }},
    {"REMOTE_ADDR", ForFilters::AnyCase, [](const Source& s, bool) -> Value { return s.connection.peerAddress; }},
    {"REMOTE_HOST", ForFilters::AnyCase,
     [](const Source& s, bool) -> Value {
         return s.connection.hostName.empty() ? s.connection.peerAddress : s.connection.hostName;
     }},
    {"CONTENT_LENGTH", ForFilters::AnyCase,
     [](const Source& s, bool) -> Value { return std::string(s.header.GetHeader("Content-Length:")); }},
    {"CONTENT_TYPE", ForFilters::AnyCase,
     [](const Source& s, bool) -> Value { return std::string(s.header.GetHeader("Content-Type:")); }},
    {"APPL_PHYSICAL_PATH", ForFilters::No,
     [](const Source& s, bool) -> Value { return UpToLastSeparator(s.modulePath); }},
    {"HTTPS", ForFilters::ExactCase,
     [](const Source& s, bool) -> Value { return std::string(OverTls(s) ? "on" : "off"); }},
    // Filters reach the cookie through the HTTP_ rule.
    {"HTTP_COOKIE", ForFilters::No,
     [](const Source& s, bool) -> Value { return std::string(s.header.GetHeader("Cookie:")); }},
    {"APPL_MD_PATH", ForFilters::No, [](const Source& s, bool) -> Value { return s.root; }},
    // The start-only settings as the running pass took them: the pages
    // compare a saved value with it. Only for the configuration port.
    {"IXTA_START_SETTINGS", ForFilters::No,
     [](const Source& s, bool) -> Value {
         // Zero is tested first, so a connection whose local port is also 0 cannot pass as the
         // configuration port.
         if (g_ConfigPort == 0 || s.connection.localPort != g_ConfigPort) return std::nullopt;
         return StartSettings::RunningText();
     }},
    {"PATH_INFO", ForFilters::No, [](const Source& s, bool) -> Value { return s.header.GetPathInfo(); }},
    {"QUERY_STRING", ForFilters::AnyCase, [](const Source& s, bool) -> Value { return s.header.GetQuery(); }},
    {"AUTH_TYPE", ForFilters::AnyCase,
     [](const Source& s, bool proxy) -> Value {
         const std::string field = s.header.GetHeader(AuthorizationField(proxy));
         const size_t blank = field.find(' ');
         // A field without a blank gives an empty value, which counts as success, whereas
         // AUTH_USER and AUTH_PASSWORD then have no value.
         return blank == std::string::npos ? std::string() : field.substr(0, blank);
     }},
    {"AUTH_USER", ForFilters::AnyCase,
     [](const Source& s, bool proxy) -> Value { return Credentials(s, proxy, true); }},
    {"AUTH_PASSWORD", ForFilters::AnyCase,
     [](const Source& s, bool proxy) -> Value { return Credentials(s, proxy, false); }},
};

// Extensions may ask for any entry in any case; the filters column restricts only the two filter
// callers. A filter asking for "server_port" finds no entry, as that name is offered in upper case
// only.
bool NameMatches(std::string_view asked, const Variable& variable, ServerVariableCaller caller) {
    if (caller == ServerVariableCaller::Extension) return StrEqualsNoCase(asked, variable.name);
    switch (variable.filters) {
    case ForFilters::No: return false;
    case ForFilters::AnyCase: return StrEqualsNoCase(asked, variable.name);
    case ForFilters::ExactCase: return asked == variable.name;
    }
    return false;
}

// Any other HTTP_ name: the request field of that name, '_' read as '-'.
Value HeaderFieldVariable(const Source& source, std::string_view name, ServerVariableCaller caller) {
    constexpr std::string_view kPrefix = "HTTP_";
    const bool prefixed = caller == ServerVariableCaller::Extension ? StrStartsWithNoCase(name, kPrefix)
                                                                    : name.substr(0, kPrefix.size()) == kPrefix;
    if (!prefixed) return std::nullopt;
    // The prefix test guarantees at least five characters, so this substr stays in range.
    // "HTTP_USER_AGENT" becomes the lookup key "USER-AGENT:". As every underscore is turned into a
    // hyphen, a field name spelled with an underscore is never asked for as such.
    std::string field(name.substr(kPrefix.size()));
    for (char& c : field)
        if (c == '_') c = '-';
    field += ':';
    std::string value = source.header.GetHeader(field.c_str());
    // An empty field counts as no value here, unlike the CONTENT_TYPE entry, which hands on empty
    // text as a value.
    if (value.empty()) return std::nullopt;
    return value;
}

} // namespace

std::optional<std::string> ServerVariableValue(const ServerVariableSource& source, std::string_view name,
                                               ServerVariableCaller caller) {
    const bool proxy = caller == ServerVariableCaller::ProxyFilter;
    for (const Variable& variable : kVariables)
        if (NameMatches(name, variable, caller)) return variable.value(source, proxy);
    // An empty user is still returned as a value. An extension asking for this name falls through
    // to the HTTP_ rule and gets nothing, since the prefix is missing.
    if (caller != ServerVariableCaller::Extension && StrEqualsNoCase(name, "REMOTE_USER")) return source.user;
    return HeaderFieldVariable(source, name, caller);
}

int32_t CopyServerVariable(const std::optional<std::string>& value, void* buffer, uint32_t* size) {
    if (!value || !size) {
        errno = static_cast<int>(win::ERROR_NO_DATA);
        return 0;
    }
    // The NUL is counted both in the size asked for and in the size reported on success: "GET"
    // needs 4. A null buffer takes the too-small path, so a caller can learn the size first and
    // call again.
    const uint32_t needed = static_cast<uint32_t>(value->size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        errno = static_cast<int>(win::ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, value->c_str(), needed);
    *size = needed;
    return 1;
}
