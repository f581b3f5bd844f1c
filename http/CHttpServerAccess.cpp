// Access files (".htaccess") and Basic logins: the queries the URL mapping and
// the state machine ask of a request's access lines. Most scan from the last
// line to the first, so a deeper folder's line wins over a higher one's.
#include "foundation/CMd5.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpServer.h"
#include "server/CConnection.h"
#include "foundation/FileLines.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "platform/PathLookup.h"

#include <cerrno>

namespace {

constexpr uint32_t kMaxUserFileLine = 1023;

bool IsDirective(const std::string& line, const char* word) { return StrCompareNoCase(line, word) == 0; }

// The text after the line's first blank; false when it has none.
bool DirectiveValue(const std::string& line, std::string& value) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    value = line.substr(blank + 1);
    return true;
}

// The value of the last such directive that has one.
bool LastValue(const CHttpServer::AccessLines& lines, const char* word, std::string& value) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (IsDirective(*line, word) && DirectiveValue(*line, value)) return true;
    return false;
}

} // namespace

bool CHttpServer::IsServerParsed(const AccessLines& lines, const std::string& extension) {
    if (StrEqualsNoCase(extension, "shtml")) return true;
    for (const std::string& line : lines) {
        if (!IsDirective(line, "AddType text/x-server-parsed-html")) continue;
        std::string word = line.substr(line.rfind(' ') + 1);
        if (!word.empty() && word[0] == '.') word.erase(0, 1);
        if (extension.empty() || StrCompareNoCase(word, extension.c_str(), extension.size()) == 0) return true;
    }
    return false;
}

// A "require" line always asks for a login, also when its AuthType or
// AuthName line lacks a value: a folder must never open because of a typo.
bool CHttpServer::NeedsLogin(const AccessLines& lines, std::string& challenge) {
    bool required = false;
    for (auto line = lines.rbegin(); line != lines.rend() && !required; ++line) {
        std::string value;
        if (IsDirective(*line, "require") && DirectiveValue(*line, value))
            required = StrCompareNoCase(value, "valid-user") == 0 || StrCompareNoCase(value, "user") == 0;
    }
    if (!required) return false;
    std::string scheme;
    if (!LastValue(lines, "AuthType", scheme) || scheme.empty()) scheme = "Basic";
    challenge = "WWW-Authenticate: " + scheme;
    std::string realm;
    if (LastValue(lines, "AuthName", realm) && !realm.empty()) challenge += " realm=" + realm;
    return true;
}

bool CHttpServer::GetRequiredUser(const AccessLines& lines, std::string& user) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string value;
        if (!IsDirective(*line, "require") || !DirectiveValue(*line, value)) continue;
        if (StrCompareNoCase(value, "user") != 0) continue;
        const size_t blank = value.find(' ');
        if (blank == std::string::npos) continue;
        user = value.substr(blank + 1);
        return true;
    }
    return false;
}

bool CHttpServer::GetAuthUserFile(const AccessLines& lines, std::string& file) {
    return LastValue(lines, "AuthUserFile", file);
}

CHttpServer::UserFile CHttpServer::CheckUserPassword(const std::string& file, const std::string& user,
                                                     const std::string& password) {
    const auto found = platform::ResolvePathNoCase(platform::SettingPath(file));
    if (!found) return platform::LookupLackedResources(errno) ? UserFile::Unreadable : UserFile::Refused;
    CMd5 md5;
    md5.Update(password.data(), password.size());
    md5.Final();
    const std::string digest = md5.GetHexDigest();
    bool granted = false;
    const bool read = ReadFileLines(*found, kMaxUserFileLine, [&](const std::string& line) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.compare(0, colon, user) == 0 && colon == user.size() &&
            line.compare(colon + 1, std::string::npos, digest) == 0)
            granted = true;
    });
    if (!read) return UserFile::Unreadable;
    return granted ? UserFile::Granted : UserFile::Refused;
}

bool CHttpServer::GetDefaultDocument(const AccessLines& lines, std::string& name) {
    return LastValue(lines, "Default", name);
}

bool CHttpServer::GetErrorDocument(const AccessLines& lines, int32_t status, std::string& address) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string value;
        if (!IsDirective(*line, "ErrorDocument") || !DirectiveValue(*line, value)) continue;
        if (ReadDecimal(value.c_str()) != status) continue;
        const size_t number = value.find_first_not_of(' ');
        const size_t blank = number == std::string::npos ? number : value.find(' ', number);
        if (blank == std::string::npos) continue;
        address = value.substr(blank + 1);
        return true;
    }
    return false;
}

bool CHttpServer::AllowsExecCgi(const AccessLines& lines) {
    for (const std::string& line : lines) {
        if (!IsDirective(line, "Options")) continue;
        size_t start = 0;
        while (start <= line.size()) {
            size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            if (StrEqualsNoCase(line.substr(start, end - start), "NoExecCGI")) return false;
            start = end + 1;
        }
    }
    return true;
}

// A "require user" line names the whole user name: "sales" admits "sales",
// never "salesman".
int32_t CHttpServer::DecideGuardedLogin(CConnection* connection, const HttpRequestState& record,
                                        std::string& challenge) {
    const int32_t result = DecideLogin(record.accessLines, record.user, record.password, challenge);
    // A request without a login is a browser's first ask, not a guess, and
    // a login whose user file could not be read was no guess either.
    if (result == -1 || result == kLoginUnreadable || record.user.empty()) return result;
    // The configuration port's folders share one entry with the
    // administration pages' own login, which use the same user file.
    const std::string key = connection->localPort == g_ConfigPort ? kAdminLoginEntry : record.user;
    if (IsLoginBlocked(connection, key)) return 0;
    if (result == 1)
        ClearLoginFailures(connection, key);
    else
        AddLoginFailure(connection, key);
    return result;
}

int32_t CHttpServer::DecideLogin(const AccessLines& lines, const std::string& user, const std::string& password,
                                 std::string& challenge) {
    if (!NeedsLogin(lines, challenge)) return -1;
    if (user.empty()) return 0;
    std::string required;
    if (GetRequiredUser(lines, required) && !StrEqualsNoCase(required, user)) return 0;
    std::string file;
    if (!GetAuthUserFile(lines, file)) return 0;
    switch (CheckUserPassword(file, user, password)) {
    case UserFile::Granted: return 1;
    case UserFile::Refused: return 0;
    case UserFile::Unreadable: break;
    }
    return kLoginUnreadable;
}
