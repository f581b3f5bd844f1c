/*
 * Adds a user with a hashed password to a folder's user file and sets up the access file that
 * demands a login, or takes a user out again. Both submit handlers act in phase 1 only and leave a
 * one-digit result in the "edit" parameter. The user file is always written before the access file
 * that points to it. When the last user goes, the user file is deleted and the login block is
 * taken out of the access file.
 */
#include "admin/FolderProtection.h"

#include "admin/AdminHome.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/DataFile.h"
#include "foundation/CMd5.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const char* const kUserFile = ".htpasswd";
const char* const kAccessFile = ".htaccess";

// An empty folder stays empty, so the user file's name then stands alone: "docs" gives "docs\",
// "docs/" stays as it is.
std::string FolderPrefix(std::string folder) {
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string Md5Hex(const std::string& text) {
    CMd5 md5;
    md5.Update(text.data(), text.size());
    md5.Final();
    return md5.GetHexDigest();
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// The user file's lines without empty ones; nothing when it can't be read.
std::optional<std::vector<std::string>> NonEmptyLines(const std::string& path) {
    auto lines = DataFile(path, nullptr).ReadLines();
    if (lines) std::erase_if(*lines, [](const std::string& line) { return line.empty(); });
    return lines;
}

// The length test keeps the index in range, and the ':' test keeps "bob" from matching
// "bobby:...".
bool IsUserLine(const std::string& line, const std::string& user) {
    return line.size() > user.size() && line.compare(0, user.size(), user) == 0 && line[user.size()] == ':';
}

bool HasRealm(const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("AuthName \"", 0) == 0; });
}

// These starts must match the lines ProtectFolder writes, or removing the last user would leave
// part of the block behind.
bool IsBlockLine(const std::string& line) {
    for (const char* start : {"AuthName", "AuthType basic", "AuthUserFile", "require valid-user"})
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

// "edit" 1 or 2, or 3 when a file can't be written.
const char* ProtectFolder(CAdminRequest& request) {
    const std::string& realm = request.GetParam("T1");
    const std::string& user = request.GetParam("T2");
    const std::string& folder = request.GetParam("T5");
    const bool admin = request.GetParam("R1") == "admin";
    // A name with ':' or a line break would forge another line of the files.
    if (user.empty() || user.find(':') != std::string::npos || HoldsLineBreak(user) || HoldsLineBreak(realm) ||
        realm.find('"') != std::string::npos || HoldsLineBreak(folder))
        return "3";
    const std::string userFileText = admin ? std::string("admin\\admin\\") + kUserFile : FolderPrefix(folder) + kUserFile;
    const std::string userFile = AdminPath(userFileText);
    auto lines = NonEmptyLines(userFile);
    if (!lines) return "3";
    // "4" reports a name that is already there; its line and password stay unchanged.
    if (std::any_of(lines->begin(), lines->end(), [&](const std::string& line) { return IsUserLine(line, user); }))
        return "4";
    lines->push_back(user + ":" + Md5Hex(request.GetParam("T3")));
    if (!DataFile(userFile, nullptr).WriteLines(*lines)) return "3";
    // With an empty folder the text is just ".htpasswd", without a backslash, and no access file
    // is written.
    if (userFileText.find('\\') == std::string::npos) return "1";
    const std::string accessFile = FolderOf(userFile) + "/" + kAccessFile;
    auto accessLines = NonEmptyLines(accessFile);
    if (!accessLines) return "3";
    // A block that is already there serves further users too: it keeps its old realm, and the
    // posted one is dropped.
    if (HasRealm(*accessLines)) return "1";
    accessLines->push_back("AuthName \"" + realm + "\"");
    accessLines->push_back("AuthType basic");
    accessLines->push_back("AuthUserFile " + userFile);
    accessLines->push_back("require valid-user");
    if (!DataFile(accessFile, nullptr).WriteLines(*accessLines)) return "3";
    return admin ? "2" : "1";
}

const char* RemoveFolderUser(CAdminRequest& request) {
    const std::string& user = request.GetParam("T2");
    const std::string& folder = request.GetParam("org");
    if (user.empty() || folder.empty() || HoldsLineBreak(folder)) return "3";
    const std::string userFile = AdminPath(FolderPrefix(folder) + kUserFile);
    auto lines = Exists(userFile) ? NonEmptyLines(userFile) : std::nullopt;
    if (!lines || ::access(userFile.c_str(), W_OK) != 0) return "2";
    // A name that isn't in the file removes nothing, and the result is still "1" if the rest can
    // be written back.
    std::erase_if(*lines, [&](const std::string& line) { return IsUserLine(line, user); });
    // While other users remain, the access file must stay as it is, since they still log in
    // through it.
    if (!lines->empty()) return DataFile(userFile, nullptr).WriteLines(*lines) ? "1" : "2";
    unlink(userFile.c_str());
    const std::string accessFile = FolderOf(userFile) + "/" + kAccessFile;
    auto accessLines = NonEmptyLines(accessFile);
    if (!accessLines) return "1";
    std::erase_if(*accessLines, IsBlockLine);
    // Foreign lines of the access file survive, but the file is deleted when none are left or they
    // can't be written back.
    if (accessLines->empty() || !DataFile(accessFile, nullptr).WriteLines(*accessLines)) unlink(accessFile.c_str());
    return "1";
}

} // namespace

void OnProtectFolderSubmit(CConfig&, CAdminRequest& request, int phase) {
    if (phase == 1) request.ReplaceParam("edit", ProtectFolder(request));
}

void OnRemoveFolderUserSubmit(CConfig&, CAdminRequest& request, int phase) {
    if (phase == 1) request.ReplaceParam("edit", RemoveFolderUser(request));
}
