// The access files of the page folders: "admin/<folder>/.htaccess" names a
// user file of "name:md5-hex" lines. A folder whose access file cannot be
// read, or whose "require" line names no usable user file, stays closed;
// while no descriptor is free to read them, the client is told to come again.
#include "admin/AdminHome.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "foundation/CLanguage.h"
#include "foundation/CMd5.h"
#include "foundation/FileLines.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "platform/PathLookup.h"
#include "platform/WinConstants.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr uint32_t kMaxLine = 1023;
// The challenge field and the content type are composed in this much.
constexpr size_t kMaxChallenge = 1024 - 80;
// The daemon's guard entry for the administration password, which the
// configuration port's folders and the monitor count under too.
const char* const kLoginGuardName = "ADMIN";

bool IsDirective(const std::string& line, std::string_view word) { return StrStartsWithNoCase(line, word); }

// The text after the first blank; false when the line has none.
bool DirectiveValue(const std::string& line, std::string& value) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    value = line.substr(blank + 1);
    return true;
}

// The last line of the kind that has a value.
bool LastValue(const std::vector<std::string>& lines, std::string_view word, std::string& value) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (IsDirective(*line, word) && DirectiveValue(*line, value)) return true;
    return false;
}

} // namespace

CAdminRequest::AccessFile CAdminRequest::ReadAccessFile(const std::string& path, std::vector<std::string>& lines) {
    if (!platform::FileExists(path)) return AccessFile::Missing;
    uint32_t openError = 0;
    const bool read = ReadFileLines(path, kMaxLine, [&lines](const std::string& line) {
        if (!line.empty() && line.front() != '#') lines.push_back(line);
    }, &openError);
    if (read) return AccessFile::Read;
    return openError == win::ERROR_TOO_MANY_OPEN_FILES ? AccessFile::Busy : AccessFile::Unreadable;
}

// A "require" line always protects: without an AuthType value the scheme is
// Basic, so a missing or empty line never opens a folder.
bool CAdminRequest::ParseAccessFile(const std::vector<std::string>& lines, std::string& challenge) {
    bool required = false;
    for (auto line = lines.rbegin(); line != lines.rend() && !required; ++line) {
        std::string value;
        if (IsDirective(*line, "require") && DirectiveValue(*line, value))
            required = StrStartsWithNoCase(value, "valid-user") || StrStartsWithNoCase(value, "user");
    }
    if (!required) return false;
    std::string scheme;
    if (!LastValue(lines, "AuthType", scheme) || scheme.empty()) scheme = "Basic";
    std::string field = "WWW-Authenticate: " + scheme;
    std::string realm;
    if (LastValue(lines, "AuthName", realm) && !realm.empty()) field += " realm=" + realm;
    challenge += field.substr(0, kMaxChallenge);
    return true;
}

bool CAdminRequest::GetAuthUserFile(const std::vector<std::string>& lines, std::string& path) {
    return LastValue(lines, "AuthUserFile", path) && !platform::StripQuotes(path).empty();
}

CAdminRequest::UserFile CAdminRequest::CheckUserPassword(const std::string& path, const std::string& user,
                                                         const std::string& password) {
    const auto found = platform::ResolvePathNoCase(AdminPath(path));
    if (!found) return platform::LookupLackedResources(errno) ? UserFile::Busy : UserFile::Refused;
    CMd5 md5;
    md5.Update(password.data(), password.size());
    md5.Final();
    const std::string digest = md5.GetHexDigest();
    bool granted = false;
    uint32_t openError = 0;
    const bool read = ReadFileLines(*found, kMaxLine, [&](const std::string& line) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || granted) return;
        // Every line's digest is compared, so the time tells nothing of which user matched.
        const bool digestMatches = StrSecretEquals(line.substr(colon + 1), digest);
        granted = digestMatches && line.compare(0, colon, user) == 0 && colon == user.size();
    }, &openError);
    if (!read && openError == win::ERROR_TOO_MANY_OPEN_FILES) return UserFile::Busy;
    return read && granted ? UserFile::Granted : UserFile::Refused;
}

void CAdminRequest::LoginGuard(uint32_t request) {
    uint32_t size = 0;
    block_->ServerSupportFunction(block_->ConnID, request, const_cast<char*>(kLoginGuardName), &size, nullptr);
}

// The pages' own logins share the guard with the administration's, under "EMAIL/" and the name.
bool CAdminRequest::IsLoginBlocked(const std::string& login) {
    const std::string name = ("EMAIL/" + login).substr(0, 200);
    uint32_t size = 0;
    return block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_LOGIN_BLOCKED, const_cast<char*>(name.c_str()),
                                         &size, nullptr);
}

void CAdminRequest::CountLogin(const std::string& login, bool passed) {
    const std::string name = ("EMAIL/" + login).substr(0, 200);
    uint32_t size = 0;
    block_->ServerSupportFunction(block_->ConnID, passed ? win::HSE_REQ_IXTA_LOGIN_PASSED : win::HSE_REQ_IXTA_LOGIN_FAILED,
                                  const_cast<char*>(name.c_str()), &size, nullptr);
}

void CAdminRequest::RefuseLogin(const std::string& challenge) {
    char contentType[96];
    std::snprintf(contentType, sizeof contentType, "\r\nContent-Type: text/html; charset=%.30s\r\n\r\n",
                  CLanguage::GetText(-1, "iso-8859-1"));
    SendHeader("401 Authorisation requierd", (challenge + contentType).c_str());
    SendErrorPage(true);
}

bool CAdminRequest::CheckAccess(const std::string& page) {
    const std::string folder = page.substr(0, page.find('/'));
    // The folder is found the way the template is: letter case makes no other folder.
    const auto accessPath = platform::ResolvePathNoCase(AdminHome() + "/admin/" + folder + "/.htaccess");
    // A folder that could not be searched may hold an access file.
    if (!accessPath && !platform::LookupLackedResources(errno)) return true;
    std::vector<std::string> lines;
    const AccessFile file = accessPath ? ReadAccessFile(*accessPath, lines) : AccessFile::Busy;
    if (file == AccessFile::Missing) return true;
    if (file == AccessFile::Busy) {
        SendUnavailable();
        return false;
    }
    std::string challenge;
    if (file == AccessFile::Unreadable) {
        RefuseLogin("WWW-Authenticate: Basic");
        return false;
    }
    if (!ParseAccessFile(lines, challenge)) return true;

    std::string type, user, password;
    GetServerVariable("AUTH_TYPE", type);
    if (!StrEqualsNoCase(type, "Basic")) {
        RefuseLogin(challenge);
        return false;
    }
    GetServerVariable("AUTH_USER", user);
    GetServerVariable("AUTH_PASSWORD", password);
    uint32_t size = 0;
    if (block_->ServerSupportFunction(block_->ConnID, win::HSE_REQ_IXTA_LOGIN_BLOCKED,
                                      const_cast<char*>(kLoginGuardName), &size, nullptr)) {
        RefuseLogin(challenge);
        return false;
    }
    std::string userFile;
    const UserFile login =
        GetAuthUserFile(lines, userFile) ? CheckUserPassword(userFile, user, password) : UserFile::Refused;
    if (login == UserFile::Busy) {
        SendUnavailable();
        return false;
    }
    if (login == UserFile::Refused) {
        LoginGuard(win::HSE_REQ_IXTA_LOGIN_FAILED);
        RefuseLogin(challenge);
        return false;
    }
    LoginGuard(win::HSE_REQ_IXTA_LOGIN_PASSED);
    return true;
}
