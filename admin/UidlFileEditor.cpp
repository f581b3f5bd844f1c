/*
 * Keeps the mail fetch records in step when an account is renamed or moved, by picking out its
 * lines and rewriting the files that hold them. A rename changes one file and leaves the locking
 * to DataFile; a move changes two, so it takes the mutex itself and opens both without one.
 * Without a mail store folder both report success and touch nothing.
 */
#include "admin/UidlFileEditor.h"

#include "admin/AdminHome.h"
#include "admin/AdminText.h"
#include "admin/DataFile.h"
#include "admin/MailStoreFolders.h"
#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/NamedMutex.h"

#include <ctime>
#include <cstdio>

namespace {

// Changing this name here alone would let the mail jobs and these edits work on the files at the
// same time.
const char* const kUidlMutex = "IxtaUidl";

// The blank after the prefix must be there, or "s1 ann" would also take the lines of "s1 anna".
// The size test comes first so that the index stays within the line.
bool BelongsTo(const std::string& line, const std::string& prefix) {
    return line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0 && line[prefix.size()] == ' ';
}

// Records are written back only for names that cannot break their line.
bool IsFieldText(const std::string& text) {
    // A blank would shift the fields: the user "a b" would make five fields out of four.
    return !text.empty() && !HoldsLineBreak(text) && text.find(' ') == std::string::npos;
}

bool RenameAccount(CConfig& config, const std::string& server, const std::string& user, const std::string& newServer,
                   const std::string& newUser) {
    const std::string base = MailStorePath(config);
    if (base.empty()) return true;
    if (!IsFieldText(newServer) || !IsFieldText(newUser)) return false;
    const std::string prefix = server + " " + user;
    return DataFile(base + "/Uidl.adb", kUidlMutex).Rewrite([&](std::vector<std::string>& lines) {
        bool changed = false;
        for (std::string& line : lines) {
            std::vector<std::string> fields;
            // The account's lines with fewer than four fields stay as they are.
            if (!BelongsTo(line, prefix) || StrSplit(line, fields, " ") < 4) continue;
            // With the new user "eva", "s1 ann U7 D" becomes "s1 eva U7 D"; anything after the
            // fourth field is not written back.
            line = newServer + " " + newUser + " " + fields[2] + " " + fields[3];
            changed = true;
        }
        return changed;
    });
}

std::string Today() {
    const std::time_t now = static_cast<std::time_t>(platform::WallSeconds());
    std::tm local{};
    localtime_r(&now, &local);
    char date[40];
    // tm_mon counts from 0 and tm_year from 1900, hence the additions.
    std::snprintf(date, sizeof date, "%02i.%02i.%04i", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    return date;
}

// Moves the account's lines from one file to the other, each changed by
// `convert`; both files under one hold of the mutex.
bool MoveAccount(CConfig& config, const char* from, const char* to, const std::string& server, const std::string& user,
                 const std::function<std::string(const std::string&)>& convert) {
    const std::string base = MailStorePath(config);
    if (base.empty()) return true;
    platform::NamedMutex mutex(kUidlMutex);
    platform::NamedMutexLock hold(mutex);
    if (!hold.Held()) return false;
    const std::string prefix = server + " " + user;
    // Held already: the files below are rewritten without taking it again.
    const DataFile source(base + "/" + from, nullptr);
    const DataFile target(base + "/" + to, nullptr);
    auto sourceLines = source.ReadLines();
    auto targetLines = target.ReadLines();
    // Both files are read before either is written, so a failed read changes nothing.
    if (!sourceLines || !targetLines) return false;
    std::vector<std::string> kept;
    size_t moved = 0;
    for (std::string& line : *sourceLines) {
        if (BelongsTo(line, prefix)) {
            targetLines->push_back(convert(line));
            ++moved;
        } else {
            kept.push_back(std::move(line));
        }
    }
    // An account without records counts as success, and neither file is written.
    if (moved == 0) return true;
    // The target first: a failure in between leaves the records twice, never lost.
    return target.WriteLines(*targetLines) && source.WriteLines(kept);
}

} // namespace

bool UidlRenameServer(CConfig& config, const std::string& oldServer, const std::string& user,
                      const std::string& newServer) {
    return RenameAccount(config, oldServer, user, newServer, user);
}

bool UidlRenameUser(CConfig& config, const std::string& server, const std::string& oldUser,
                    const std::string& newUser) {
    return RenameAccount(config, server, oldUser, server, newUser);
}

bool UidlMoveAccountToTmp(CConfig& config, const std::string& server, const std::string& user) {
    return MoveAccount(config, "Uidl.adb", "Uidl.tmp", server, user, [](const std::string& line) {
        // Cuts off the date, the last field: "s1 ann U7 D" becomes "s1 ann U7". A blank is always
        // found, since the matched prefix holds one.
        const size_t blank = line.rfind(' ');
        return line.substr(0, blank);
    });
}

bool UidlMoveAccountFromTmp(CConfig& config, const std::string& server, const std::string& user) {
    // The date dropped on the way out is not restored: the records get today's, taken once so that
    // all have the same.
    const std::string today = Today();
    return MoveAccount(config, "Uidl.tmp", "Uidl.adb", server, user,
                       [&today](const std::string& line) { return line + " " + today; });
}
