/*
 * Edits the news server's group, import and user lists as text files with one entry a line. The
 * submit functions act in phase 1 only: they check the form, look the name up, and then either
 * replace the entry in place or append a new line. A null line passed to the write functions means
 * deletion, and it also switches the source of the name from parameter "T1" to Item(). Groups have
 * a folder beside the list, made before the entry is added and removed after the entry is gone.
 * Names are compared exactly, including case.
 */
#include "admin/NewsFileEditor.h"

#include "admin/AdminHome.h"
#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/DataFile.h"
#include "admin/PasswordRules.h"
#include "foundation/CConfig.h"
#include "foundation/CMd5.h"
#include "foundation/SettingDefaults.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace {

const char* const kNewsMutex = "IxtaNewsLists";
const char* const kUsersFile = "Users.adb";
// Two stamp fields, the name at index 2, two flags and the description. It is a minimum: the tests
// ask for at least six, so a description that splits at its blanks still passes.
constexpr size_t kGroupFields = 6;

DataFile NewsFile(CConfig& config, const std::string& fileName) {
    return DataFile(NewsBaseDir(config) + "/" + fileName, kNewsMutex);
}

std::vector<std::string> GroupFields(const std::string& line) {
    std::vector<std::string> fields;
    SplitList(line, ' ', fields);
    return fields;
}

std::vector<std::string> UserFields(const std::string& line) {
    std::vector<std::string> fields;
    SplitList(line, ':', fields);
    return fields;
}

bool IsGroupEntry(const std::string& line, const std::string& name) {
    const auto fields = GroupFields(line);
    return fields.size() >= kGroupFields && fields[2] == name;
}

bool IsUserEntry(const std::string& line, const std::string& name) {
    const auto fields = UserFields(line);
    return fields.size() >= 2 && fields[0] == name;
}

// The first entry line that `matches`; comment and empty lines never do.
bool FindEntry(const DataFile& file, const std::function<std::vector<std::string>(const std::string&)>& split,
               size_t minFields, size_t keyField, const std::string& name, std::vector<std::string>& fields) {
    const auto lines = file.ReadLines();
    if (!lines) return false;
    for (const std::string& line : *lines) {
        if (line.empty() || IsNewsComment(line)) continue;
        auto found = split(line);
        if (found.size() >= minFields && found[keyField] == name) {
            fields = std::move(found);
            return true;
        }
    }
    return false;
}

// Replaces the first entry of `name` with `line`, or drops every entry of it
// without one; empty lines go, comments stay. `found` tells whether an entry was there.
bool RewriteEntries(const DataFile& file, const std::function<bool(const std::string&)>& isEntry,
                    const std::string* line, bool* found = nullptr) {
    return file.Rewrite([&](std::vector<std::string>& lines) {
        std::vector<std::string> kept;
        bool replaced = false;
        for (std::string& old : lines) {
            if (old.empty()) continue;
            if (!IsNewsComment(old) && isEntry(old)) {
                // Later entries of the same name are dropped even when a line is given, so
                // duplicates collapse into one at the place of the first. Nothing is added when no
                // entry matches; callers look the name up first and use AppendLine for a new one.
                if (line && !replaced) kept.push_back(*line);
                replaced = true;
                continue;
            }
            kept.push_back(std::move(old));
        }
        lines.swap(kept);
        if (found) *found = replaced;
        return true;
    });
}

bool AppendLine(const DataFile& file, const std::string& line) {
    return file.Rewrite([&](std::vector<std::string>& lines) {
        lines.push_back(line);
        return true;
    });
}

// A group's folder holds its article files; a link in it, or the folder
// being a link, is removed as a link and never followed.
void DeleteGroupFolder(const std::string& base, const std::string& name) {
    if (!IsPlainName(name)) return;
    const std::string path = base + "/" + name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // The children are examined and deleted relative to this descriptor, so they are those of the
    // folder opened here even if the path changes meanwhile.
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    // fdopendir takes over the descriptor: closedir closes it, and close is needed only when
    // fdopendir failed. The loop passes over directories, which covers "." and "..", so a group
    // folder holding a subfolder makes the final rmdir fail and stays.
    if (DIR* dir = fdopendir(folder)) {
        while (const dirent* entry = readdir(dir)) {
            struct stat child{};
            if (fstatat(folder, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(child.st_mode))
                unlinkat(folder, entry->d_name, 0);
        }
        closedir(dir);
    } else {
        close(folder);
    }
    rmdir(path.c_str());
}

std::string CreationStamp() {
    const std::time_t now = static_cast<std::time_t>(platform::WallSeconds());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // The blank at the end of the format is needed: GroupLine puts the name straight after the
    // stamp.
    std::strftime(stamp, sizeof stamp, "%y%m%d %H%M%S ", &local);
    return stamp;
}

std::string TrimmedParam(CAdminRequest& request, const char* name) {
    std::string value = request.GetParam(name);
    StrTrim(value);
    return value;
}

bool IsOn(const std::string& value) { return StrEqualsNoCase(value, "ON"); }

std::string GroupLine(CAdminRequest& request, const std::string& stamp, const std::string& fileName) {
    const std::string& posting = request.GetParam("C1");
    // The lists read the posting flag differently. For "Import.adb" an empty value or "Y" permits
    // posting; otherwise only "ON" does, so an empty value means "N". With T1 "talk", posting
    // permitted, C2 off and T2 "Chat", the stamp is followed by: talk Y N "Chat".
    const bool mayPost = fileName == "Import.adb" ? posting.empty() || StrEqualsNoCase(posting, "Y") : IsOn(posting);
    return stamp + TrimmedParam(request, "T1") + " " + (mayPost ? "Y" : "N") + " " +
           (IsOn(request.GetParam("C2")) ? "Y" : "N") + " \"" + request.GetParam("T2") + "\"";
}

std::string HexDigest(const std::string& text) {
    CMd5 md5;
    md5.Update(text.data(), text.size());
    md5.Final();
    return md5.GetHexDigest();
}

} // namespace

std::string NewsBaseDir(CConfig& config) {
    std::string folder = AdminPath(SettingOrDefault(config, "NEWSSERVER", "NewsBaseDir"));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

bool FindNewsFileEntry(CConfig& config, const std::string& name, std::vector<std::string>& fields,
                       const std::string& fileName) {
    return FindEntry(NewsFile(config, fileName), GroupFields, kGroupFields, 2, name, fields);
}

bool WriteNewsFileEntry(CConfig& config, CAdminRequest& request, const std::string* line,
                        const std::string& fileName) {
    const std::string name = line ? TrimmedParam(request, "T1") : request.Item();
    if (!IsPlainName(name)) return false;
    // A line break inside the text would put a second line into the file, to be read as an entry
    // of its own.
    if (line && HoldsLineBreak(*line)) return false;
    bool listed = false;
    const bool written = RewriteEntries(
        NewsFile(config, fileName), [&](const std::string& old) { return IsGroupEntry(old, name); }, line, &listed);
    // Only the folder of a group of the list goes.
    if (!line && written && listed) DeleteGroupFolder(NewsBaseDir(config), name);
    return written;
}

bool SaveNewsFileEntry(CConfig& config, CAdminRequest& request, const std::string& fileName) {
    const std::string name = TrimmedParam(request, "T1");
    // An empty name is answered as success, so the callers report no file error for a form sent
    // without one.
    if (name.empty()) return true;
    // A group name is one field of the line and the name of its folder.
    if (!IsPlainName(name) || name.find_first_of(" \t\"") != std::string::npos ||
        HoldsLineBreak(request.GetParam("T2")))
        return false;
    std::vector<std::string> fields;
    if (FindNewsFileEntry(config, name, fields, fileName)) {
        // The entry keeps its creation stamp: the first two stored fields are reused, with the
        // blanks GroupLine expects, and the form supplies only the name, flags and description.
        const std::string line = GroupLine(request, fields[0] + " " + fields[1] + " ", fileName);
        return WriteNewsFileEntry(config, request, &line, fileName);
    }
    // The first group makes the news folder itself.
    mkdir(NewsBaseDir(config).c_str(), 0755);
    // The result of the mkdir above is not read, because the news folder normally exists; if it
    // could not be made, the mkdir for the group fails as well. The line is added last, so that
    // failure leaves no entry without a folder.
    const std::string folder = NewsBaseDir(config) + "/" + name;
    if (platform::FileExists(folder)) return true;
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    return AppendLine(NewsFile(config, fileName), GroupLine(request, CreationStamp(), fileName));
}

void OnNewsGroupSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase == 1 && !SaveNewsFileEntry(config, request, "Groups.adb")) request.ReportFileError();
}

void OnNewsImportSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase == 1 && !SaveNewsFileEntry(config, request, "Import.adb")) request.ReportFileError();
}

void DeleteNewsGroupEntry(CConfig& config, CAdminRequest& request) {
    if (!WriteNewsFileEntry(config, request, nullptr, "Groups.adb")) request.ReportFileError();
}

void DeleteNewsImportEntry(CConfig& config, CAdminRequest& request) {
    if (!WriteNewsFileEntry(config, request, nullptr, "Import.adb")) request.ReportFileError();
}

bool FindNewsUser(CConfig& config, const std::string& user, std::vector<std::string>& fields) {
    return FindEntry(NewsFile(config, kUsersFile), UserFields, 2, 0, user, fields);
}

bool WriteNewsUser(CConfig& config, CAdminRequest& request, const std::string* line) {
    const std::string name = line ? request.GetParam("T1") : request.Item();
    if (name.empty() || (line && HoldsLineBreak(*line))) return false;
    return RewriteEntries(NewsFile(config, kUsersFile), [&](const std::string& old) { return IsUserEntry(old, name); },
                          line);
}

void OnNewsUserSubmit(CConfig& config, CAdminRequest& request, int phase) {
    const std::string& user = request.GetParam("T1");
    const std::string& password = request.GetParam("T2");
    if (phase != 1 || user.empty() || password.empty()) return;
    // The colon separates name and hash in the file. A user "a:b" would be read back as user "a"
    // with "b" in the place of the hash.
    if (user.find(':') != std::string::npos || HoldsLineBreak(user) || HoldsLineBreak(password)) {
        request.ReportFileError();
        return;
    }
    std::string hash;
    // The placeholder means the password was left unchanged, so it is not hashed. The stored hash
    // is copied from the entry named by "org", not by "T1", and so carries over to a changed name.
    if (password == PasswordPlaceholder()) {
        std::vector<std::string> stored;
        // The placeholder is never a password: without a stored hash nothing is written.
        if (!FindNewsUser(config, request.GetParam("org"), stored)) {
            request.ReportFileError();
            return;
        }
        // FindNewsUser answers true only for an entry of at least two fields, so index 1 exists.
        hash = stored[1];
    } else {
        hash = HexDigest(password);
    }
    const std::string line = user + ":" + hash;
    // Whether the line replaces or is added depends on "T1", since RewriteEntries would not add an
    // unknown name. The fields found are not used, only the answer.
    std::vector<std::string> existing;
    const bool written = FindNewsUser(config, user, existing) ? WriteNewsUser(config, request, &line)
                                                              : AppendLine(NewsFile(config, kUsersFile), line);
    if (!written) request.ReportFileError();
}

void DeleteNewsUserEntry(CConfig& config, CAdminRequest& request) {
    if (!WriteNewsUser(config, request, nullptr)) request.ReportFileError();
}
