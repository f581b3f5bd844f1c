/*
 * Does the work of the mail pages beyond storing their values: moving the mail store, carrying
 * UIDL records along with an account, refusing clashing users and circular forwardings, and making
 * or deleting a user's folder. The submit functions take a phase: 0 comes before the form's values
 * are saved, 1 after, and Remembered() carries the old value from one to the other. The validators
 * compare the form with the stored entries and answer through "edit". Keys and addresses become
 * parts of paths here, so they pass IsPlainName first.
 */
#include "admin/MailCallbacks.h"

#include "admin/AdminHome.h"
#include "admin/AdminLists.h"
#include "admin/AdminText.h"
#include "admin/CAdminRequest.h"
#include "admin/MailStoreFolders.h"
#include "admin/UidlFileEditor.h"
#include "foundation/CConfig.h"
#include "foundation/MailUserEntry.h"
#include "foundation/Pop3AccountEntry.h"
#include "foundation/RedirectEntry.h"
#include "foundation/UserRightsEntry.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace {

const char* const kSimpleUserForm = "admin/email_users_einfach_anlegen";
const char* const kUserForm = "admin/emailbenutzer_anlegen";

// The name of the empty file that carries the user's address in its folder.
std::string AddressFileName(std::string address) {
    if (!address.empty() && address[0] == '*') address.erase(0, 1);
    return address;
}

bool MakeFolder(const std::string& path) {
    struct stat st{};
    // lstat does not follow links, so a symbolic link counts as no folder even when it points at
    // one. mkdir makes a single level; the parent must already exist.
    if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    return mkdir(path.c_str(), 0755) == 0;
}

void MakeEmptyFile(const std::string& path) {
    // O_TRUNC empties a file that is already there, which is why MakeUserFolder looks with lstat
    // first. A failure, such as a link refused by O_NOFOLLOW, passes silently.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// The user's folder and the file named after its address, both made when missing.
void MakeUserFolder(const std::string& base, const std::string& key, const std::string& address) {
    if (!IsPlainName(key)) return;
    const std::string folder = base + "/" + key;
    if (!MakeFolder(folder)) return;
    const std::string name = AddressFileName(address);
    if (!IsPlainName(name)) return;
    struct stat st{};
    if (lstat((folder + "/" + name).c_str(), &st) != 0) MakeEmptyFile(folder + "/" + name);
}

// Writes the responder text, or removes the file when the text is empty.
bool WriteResponderFile(const std::string& path, const std::string& text) {
    if (text.empty()) {
        unlink(path.c_str());
        return true;
    }
    uint32_t error = 0;
    return platform::ReplaceFileContents(path, text, error);
}

// Both values are compared without regard to case, so "Anna" with "Secret" clashes with "anna" and
// "SECRET". An entry for which LoginNameOf gives null is passed over.
template <class Entry>
bool LoginPasswordUsed(const std::string& login, const std::string& password) {
    for (const std::string& key : EntryKeys<Entry>()) {
        const Entry entry = ReadEntry<Entry>(key);
        const std::string* name = LoginNameOf(entry);
        if (name && StrEqualsNoCase(*name, login) && StrEqualsNoCase(entry.password, password)) return true;
    }
    return false;
}

} // namespace

void OnMailParametersSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase == 1) {
        config.SetValue("MAILPARAMETER", "VirusScanner", "UserScanner");
        // A store that could not be moved stays where it was.
        if (!request.Remembered().empty())
            config.SetValue("MAILPARAMETER", "MailBaseDir", request.Remembered().front());
        return;
    }
    std::string old;
    config.GetValue("MAILPARAMETER", "MailBaseDir", old);
    std::string wanted = request.GetParam("T1");
    TrimValue(wanted);
    if (wanted.empty()) return;
    const std::string target = AdminPath(wanted);
    // Entries are moved only when a folder was set before and the new one differs by more than
    // case. On failure the old folder is remembered for phase 1 to write back, and the return
    // keeps user folders from being made in the target.
    if (!old.empty() && !StrEqualsNoCase(old, wanted) && !MoveFolderEntries(AdminPath(old), target)) {
        request.Remembered() = {old};
        request.ReportFileError();
        return;
    }
    if (!MakeFolder(target)) return;
    for (const std::string& key : SectionKeys(MailUserEntry::kSection))
        MakeUserFolder(target, key, ReadEntry<MailUserEntry>(key).address);
}

void OnPop3ServersSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 0) return;
    for (const std::string& key : SectionKeys(Pop3AccountEntry::kSection)) {
        Pop3AccountEntry entry = ReadEntry<Pop3AccountEntry>(key);
        if (!entry.Has(5) || entry.Has(10)) continue;
        entry.onOff = StrEqualsNoCase(request.GetParam(key), "ON") ? "1" : "0";
        entry.spamOnOff = StrEqualsNoCase(request.GetParam(key + "Spam"), "ON") ? "1" : "0";
        for (std::string* item : {&entry.popSsl, &entry.popAuth})
            if (item->empty()) *item = "0";
        // Written anew in full: all nine items and no closing comma.
        entry.stored = StoredEntry{};
        config.SetValue(Pop3AccountEntry::kSection, key.c_str(), entry.Write());
    }
}

void OnPop3AccountSubmit(CConfig& config, CAdminRequest& request, int phase) {
    const std::string& org = request.GetParam("org");
    if (org.empty()) return;
    if (phase == 0) {
        // The stored line before the save, to see what the save changes.
        request.Remembered() = {EntryValue(Pop3AccountEntry::kSection, org)};
        return;
    }
    if (request.Remembered().empty()) return;
    const Pop3AccountEntry old = Pop3AccountEntry::Parse(request.Remembered().front());
    if (!old.Has(4)) return;
    const std::string& server = request.GetParam("T1");
    const std::string& user = request.GetParam("T2");
    const std::string& keepDays = request.GetParam("D1");
    const bool keptBefore = old.keepDays != "-1";
    bool written = true;
    // The order matters, because each step names the account as the steps before left it. Going
    // from host a, user x to host b, user y renames a to b under x, then x to y under b, and the
    // last two steps use b and y. The &= does not cut the chain short: a failed step is noted and
    // the later ones still run.
    if (old.host != server && keptBefore) written &= UidlRenameServer(config, old.host, old.user, server);
    if (old.user != user && keptBefore) written &= UidlRenameUser(config, server, old.user, user);
    if (keptBefore && keepDays == "-1") written &= UidlMoveAccountToTmp(config, server, user);
    if (!keptBefore && keepDays != "-1") written &= UidlMoveAccountFromTmp(config, server, user);
    if (!written) request.ReportFileError();
}

void OnDistributionSubmit(CConfig& config, CAdminRequest& request, int phase) {
    if (phase != 1) return;
    for (const std::string& key : SectionKeys("POP3SERVERS"))
        if (const std::string& user = request.GetParam(key); !user.empty()) SetPop3LocalRecipient(config, key, user);
}

bool ValidateMailUser(CConfig&, CAdminRequest& request) {
    // The two forms number their fields differently: "T2" is the password in the simple form and
    // the login in the other. Without this switch a password would be compared with logins.
    const bool simple = StrEqualsNoCase(request.GetParam("form"), kSimpleUserForm);
    const std::string& address = request.GetParam("T1");
    const std::string& login = request.GetParam(simple ? "T5" : "T2");
    const std::string& password = request.GetParam(simple ? "T2" : "T3");
    const std::string& org = request.GetParam("org");
    for (const std::string& key : SectionKeys(MailUserEntry::kSection)) {
        const MailUserEntry user = ReadEntry<MailUserEntry>(key);
        // The user being edited is skipped by its key in "org"; otherwise saving it unchanged
        // would clash with itself.
        if (!user.Has(3) || key == org) continue;
        if (StrEqualsNoCase(user.address, address)) {
            request.ReplaceParam("edit", "2");
            return false;
        }
        if (StrEqualsNoCase(user.login, login) && StrEqualsNoCase(user.password, password)) {
            request.ReplaceParam("edit", "3");
            return false;
        }
    }
    return true;
}

bool ValidateRedirect(CConfig&, CAdminRequest& request) {
    std::string source = request.GetParam("D1");
    if (source.empty()) source = request.GetParam("org");
    std::string target = request.GetParam("T1");
    if (source.empty() || target.empty() || StrEqualsNoCase(target, source)) return true;
    std::set<std::string> visited;
    // Follows the stored forwardings from the new target. With source a and target b, stored b to
    // c and c to a lead back to a, so the form is refused. The upper-cased names in the set end
    // the walk on a loop without the source, such as b to c to b, which is accepted.
    while (visited.insert(StrToUpper(target)).second) {
        const RedirectEntry forward = ReadEntry<RedirectEntry>(target);
        if (!forward.Has(1)) return true;
        // A forwarding that is switched off breaks the chain. atoi gives 0 for text that is no
        // number, so that counts as off too, while an entry without this item counts as on.
        if (forward.Has(3) && std::atoi(forward.active.c_str()) == 0) return true;
        if (StrEqualsNoCase(forward.target, source)) {
            request.ReplaceParam("edit", "1");
            return false;
        }
        target = forward.target;
    }
    return true;
}

bool AfterMailUserWrite(CConfig& config, CAdminRequest& request, const std::string& key) {
    const std::string base = MailStorePath(config);
    if (base.empty()) return false;
    if (!IsPlainName(key) || !MakeFolder(base) || !MakeFolder(base + "/" + key)) {
        request.ReplaceParam("edit", "1");
        return false;
    }
    const std::string folder = base + "/" + key;
    const std::string name = AddressFileName(request.GetParam("T1"));
    if (IsPlainName(name)) MakeEmptyFile(folder + "/" + name);
    const std::string& text = request.GetParam("S1");
    const bool fullForm = StrEqualsNoCase(request.GetParam("form"), kUserForm);
    // An empty text removes the responder file whichever form was sent, but a text is written only
    // from the full form. A failed write is reported, yet the answer stays true.
    if (text.empty() || fullForm)
        if (!WriteResponderFile(folder + "/Responder.msg", text)) request.ReportFileError();
    return true;
}

// Call this while the user's entry is still in the configuration: once the key is gone from
// MAILUSER, the function returns early and the folder stays.
void DeleteMailUserFolder(CConfig& config, CAdminRequest& request) {
    const std::string& key = request.GetParam("delete");
    std::string entry;
    // Only the folder of a mail user that exists, directly below the store.
    if (!IsPlainName(key) || !config.GetValue("MAILUSER", key, entry)) return;
    const std::string base = MailStorePath(config);
    // With an empty base the path would start at the root directory, so an unset MailBaseDir
    // deletes nothing.
    if (!base.empty()) DeleteDirectoryTree(base + "/" + key);
}

bool IsLoginPasswordFree(CConfig&, const std::string& login, const std::string& password) {
    return !LoginPasswordUsed<MailUserEntry>(login, password);
}

bool IsRightsLoginPasswordFree(CConfig&, const std::string& login, const std::string& password) {
    return !LoginPasswordUsed<UserRightsEntry>(login, password);
}
