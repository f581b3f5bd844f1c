/*
 * Maps IMAP mailbox names to folders under one user's root, and creates, deletes, renames,
 * subscribes and lists them. MapName decodes and checks a client's name and gives the relative
 * path that the other methods take; Find matches that path to the entries on disk in any letter
 * case, and changes are made under the spelling it returns. A list file in the root names the
 * folders that are not subscribed; it is read anew for each use and rewritten whole. List walks
 * the tree and matches the names that clients see, where the top folder "INBOX.x" is "INBOX/x".
 */
#include "mailbox/ImapFolders.h"

#include "foundation/StringHelpers.h"
#include "mail/MailFileBatch.h"
#include "mailbox/ModifiedUtf7.h"
#include "platform/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part. MapName
// relies on that to refuse doubled slashes.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = text.find('/', start);
        // For the last part `slash` is npos; the length is then larger than what remains, and
        // substr stops at the end.
        parts.push_back(text.substr(start, slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// Files of the mail store that a mailbox name must never reach.
bool IsStoreFileName(const std::string& part) {
    // Compared in any letter case, because FindEntry would match a name such as "mail3.DB" to the
    // real file.
    static const char* const names[] = {"Mail3.db",      "Mail3.db-journal", "lock", "XListFlags.lst",
                                        "Responder.msg", ImapFolders::kHiddenList, MailFileBatch::kMarker};
    for (const char* name : names)
        if (StrEqualsNoCase(part, name)) return true;
    // Refuses anything that begins so, folders included: "in_2024" is no mailbox name.
    return StrStartsWithNoCase(part, "In_") || StrStartsWithNoCase(part, "Out_");
}

// lstat does not follow links, so a symbolic link to a directory is no folder here.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entry of `folder` named `name`: the exact spelling, else the first
// one that differs only in letter case.
std::optional<std::string> FindEntry(const std::string& folder, const std::string& name) {
    struct stat info {};
    // Tried first, so that of two entries differing only in letter case each can be reached by its
    // own spelling; the scan below returns them in no fixed order.
    if (::lstat((folder + "/" + name).c_str(), &info) == 0) return name;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string candidate = entry.path().filename().string();
        if (StrEqualsNoCase(candidate, name)) return candidate;
    }
    return std::nullopt;
}

// Empty when the path does not exist or can't be resolved, which IsInside takes as outside.
std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// The name a folder is listed under: "INBOX.x" at the top is "INBOX/x".
std::string ListedName(const std::string& relative) {
    // "inbox.Work" is listed as "INBOX/Work". A bare "INBOX." stays as it is, since nothing would
    // follow the slash.
    if (StrStartsWithNoCase(relative, "INBOX.") && relative.size() > 6) return "INBOX/" + relative.substr(6);
    return relative;
}

// Whether the folder `relative` is listed as `name` (INBOX in any case).
bool ListsAs(const std::string& relative, const std::string& name) {
    // Only the first five characters are compared in any case, the rest exactly: the folder
    // "inbox.Work" lists as "inbox/Work" but not as "INBOX/work".
    const std::string listed = ListedName(relative);
    if (listed.size() != name.size()) return false;
    const size_t inbox = std::min<size_t>(5, name.size());
    return StrEqualsNoCase(listed.substr(0, inbox), name.substr(0, inbox)) &&
           listed.compare(inbox, std::string::npos, name, inbox) == 0;
}

// C0 controls, DEL, and the C1 controls as UTF-8 (U+0080-U+009F) that a
// modified UTF-7 name may decode to.
bool HasControlCharacter(const std::string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        // Without the cast, a signed char of 0x80 or above would be negative and pass for a
        // control character.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F: C2 85 is refused, C2 A0 (a
        // no-break space) is not.
        if (c != 0xC2 || i + 1 == name.size()) continue;
        const auto next = static_cast<unsigned char>(name[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return true;
    }
    return false;
}

bool MatchFrom(const char* name, const char* pattern) {
    for (; *pattern; ++pattern, ++name) {
        if (*pattern == '*' || *pattern == '%') {
            const bool crossesLevels = *pattern == '*';
            for (const char* rest = name;; ++rest) {
                // Tries the rest of the pattern after each possible length of the run, from none
                // up to the end of the name.
                if (MatchFrom(rest, pattern + 1)) return true;
                // Comes after the attempt, so "%" may stop right before a slash: "%/b" matches
                // "a/b".
                if (!*rest || (!crossesLevels && *rest == '/')) return false;
            }
        }
        if (!*name || StrLowerAscii(*name) != StrLowerAscii(*pattern))
            return false;
    }
    return !*name;
}

} // namespace

ImapFolders::ImapFolders(std::string userRoot) : root_(std::move(userRoot)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool ImapFolders::IsInbox(const std::string& name) { return StrEqualsNoCase(name, "INBOX"); }

// `relative` is written only on success. "INBOX/Work" becomes "INBOX.Work", and "INBOX/a/b"
// becomes "INBOX.a/b".
bool ImapFolders::MapName(const std::string& wire, std::string& relative) {
    std::string name = wire;
    // Decoded before the checks, so that they also see characters which the client sent in encoded
    // form.
    DecodeModifiedUtf7(name);
    // Drops one trailing separator: "Work/" is "Work", but "Work//" still has an empty part and is
    // refused.
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty() || name.front() == '/' || HasControlCharacter(name)) return false;
    for (unsigned char c : name)
        if (c == '\\' || c == '"') return false;
    // The parts are judged as the client named them: "INBOX/." would
    // otherwise become a folder "INBOX..".
    for (const std::string& part : Split(name))
        if (part.empty() || part == "." || part == ".." || IsStoreFileName(part)) return false;
    const std::string asked = name;
    // Only the first slash changes; the client's letter case stays, for Find to match.
    if (StrStartsWithNoCase(name, "INBOX/")) name[5] = '.';
    // The folder must be listed under the name asked for, or two names
    // would reach one folder: "INBOX.x" the folder of "INBOX/x", and
    // "INBOX.." the folder of "INBOX/.", which is refused above.
    if (!ListsAs(name, asked)) return false;
    relative = name;
    return true;
}

// Both paths are resolved first, so a link is judged by where it leads. The added slash keeps
// "/mail/u12" from passing as inside "/mail/u1".
bool ImapFolders::IsInside(const std::string& path) const {
    const std::string root = RealPath(root_);
    const std::string real = RealPath(path);
    return !root.empty() && !real.empty() && (real == root || real.compare(0, root.size() + 1, root + "/") == 0);
}

// An empty string in the answer is the root itself, which differs from no answer; Delete, Rename
// and SetSubscribed test for it so as not to touch the root.
std::optional<std::string> ImapFolders::Find(const std::string& relative) const {
    if (relative.empty()) return IsFolder(root_) ? std::optional<std::string>("") : std::nullopt;
    std::string found;
    for (const std::string& part : Split(relative)) {
        const auto entry = FindEntry(FullPath(found), part);
        if (!entry) return std::nullopt;
        // Goes on with the spelling on disk, so "work/old" may come back as "Work/old".
        found = Join(found, *entry);
    }
    const std::string path = FullPath(found);
    struct stat info {};
    // stat follows a link in the path, so a linked folder is accepted only when IsInside finds its
    // target under the root.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !IsInside(path)) return std::nullopt;
    return found;
}

bool ImapFolders::Create(const std::string& relative) {
    if (relative.empty() || IsInbox(relative)) return false;
    const size_t slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const auto parent = Find(slash == std::string::npos ? std::string() : relative.substr(0, slash));
    // The parent must exist already: "a/b" is refused without "a". So is a name that any entry has
    // in another letter case, be it a file or a folder.
    if (!parent || FindEntry(FullPath(*parent), name)) return false;
    const std::string created = Join(*parent, name);
    // Only the owner gets access. mkdir fails if the name appeared since the check above.
    if (::mkdir(FullPath(created).c_str(), 0700) != 0) return false;
    std::vector<std::string> hidden = ReadHidden();
    // A new mailbox starts unsubscribed, as IMAP keeps CREATE and SUBSCRIBE apart.
    hidden.push_back(created);
    WriteHidden(hidden);
    return true;
}

bool ImapFolders::Delete(const std::string& relative) {
    if (IsInbox(relative)) return false;
    const auto found = Find(relative);
    if (!found || found->empty()) return false;
    const std::string path = FullPath(*found);
    std::error_code error;
    // Collected before anything is removed, so a subfolder found late in the scan still leaves
    // every file in place.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path, error)) {
        // A link to a directory counts as a file: the link is removed, not what it points to.
        if (entry.is_directory(error) && !entry.is_symlink(error)) return false;
        files.push_back(entry.path());
    }
    if (error) return false;
    for (const fs::path& file : files) fs::remove(file, error);
    // Fails while the folder holds anything, so a file that could not be removed, or came
    // meanwhile, shows here.
    if (::rmdir(path.c_str()) != 0) return false;
    std::vector<std::string> hidden = ReadHidden();
    std::erase_if(hidden, [&](const std::string& h) { return StrEqualsNoCase(h, *found); });
    WriteHidden(hidden);
    return true;
}

bool ImapFolders::Rename(const std::string& from, const std::string& to) {
    if (IsInbox(from)) return false;
    const auto source = Find(from);
    if (!source || source->empty() || to.empty() || IsInbox(to)) return false;
    const size_t slash = to.rfind('/');
    const std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
    const auto parent = Find(slash == std::string::npos ? std::string() : to.substr(0, slash));
    // The source itself counts as well, so "work" can't be renamed to "Work".
    if (!parent || FindEntry(FullPath(*parent), name)) return false;
    // Built from the spellings on disk, like *source, so the comparison below is exact. Its added
    // slash refuses "a" to "a/b" but allows "a" to "ab".
    const std::string target = Join(*parent, name);
    // A mailbox can't move below itself.
    if (target.compare(0, source->size() + 1, *source + "/") == 0) return false;
    uint32_t winError = 0;
    if (!platform::RenameNoReplace(FullPath(*source), FullPath(target), winError)) return false;
    std::vector<std::string> hidden = ReadHidden();
    // Takes the subscription state along, for the folder and those below it: from "a" to "b", the
    // entry "a/x" becomes "b/x", while "ab" stays.
    for (std::string& h : hidden) {
        if (StrEqualsNoCase(h, *source))
            h = target;
        else if (h.size() > source->size() && StrStartsWithNoCase(h, (*source + "/").c_str()))
            h = target + h.substr(source->size());
    }
    WriteHidden(hidden);
    return true;
}

void ImapFolders::SetSubscribed(const std::string& relative, bool subscribed) {
    const auto found = Find(relative);
    if (!found || found->empty()) return;
    std::vector<std::string> hidden = ReadHidden();
    const auto same = [&](const std::string& h) { return StrEqualsNoCase(h, *found); };
    const bool isHidden = std::any_of(hidden.begin(), hidden.end(), same);
    // Returns when the state is already the one asked for, so the list is not rewritten and no
    // name gets in twice.
    if (subscribed == !isHidden) return;
    if (subscribed)
        std::erase_if(hidden, same);
    else
        hidden.push_back(*found);
    WriteHidden(hidden);
}

// Without the file nothing is hidden, which makes every folder subscribed. A CR before the line
// end and blank lines are ignored.
std::vector<std::string> ImapFolders::ReadHidden() const {
    std::vector<std::string> hidden;
    std::ifstream in(root_ + "/" + kHiddenList, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) hidden.push_back(line);
    }
    return hidden;
}

bool ImapFolders::WriteHidden(const std::vector<std::string>& hidden) const {
    std::string text;
    // One name per line is enough, since MapName refuses names with control characters.
    for (const std::string& h : hidden) text += h + "\n";
    uint32_t winError = 0;
    return platform::ReplaceFileContents(root_ + "/" + kHiddenList, text, winError);
}

// Lists a folder before those below it, and siblings in byte order.
void ImapFolders::Walk(const std::string& relative, std::vector<std::string>& found) const {
    std::error_code error;
    // Gathered first for the sorting; it also means that the directory is closed before the
    // recursion goes deeper.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FullPath(relative), error)) {
        // Links are not followed, so one that leads back up can't make the recursion endless.
        if (entry.is_symlink(error) || !entry.is_directory(error)) continue;
        const std::string name = entry.path().filename().string();
        // The top folder "INBOX" only holds the INBOX's own list attributes.
        if (relative.empty() && IsInbox(name)) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        found.push_back(Join(relative, name));
        Walk(Join(relative, name), found);
    }
}

bool ImapFolders::MatchPattern(const std::string& name, const std::string& pattern) {
    return MatchFrom(name.c_str(), pattern.c_str());
}

std::vector<std::string> ImapFolders::List(const std::string& reference, const std::string& pattern,
                                           bool subscribedOnly) const {
    std::string reference8 = reference, pattern8 = pattern;
    DecodeModifiedUtf7(reference8);
    DecodeModifiedUtf7(pattern8);
    std::string full = pattern8;
    // "Work" and "Work/" with the pattern "%" both give "Work/%"; a reference of "/" counts as
    // none.
    if (!reference8.empty() && reference8 != "/")
        full = reference8.back() == '/' ? reference8 + pattern8 : reference8 + "/" + pattern8;
    std::vector<std::string> names;
    // INBOX needs no folder of its own and is not looked up in the hidden list, so it is listed
    // first whenever the pattern matches.
    if (MatchPattern("INBOX", full)) names.push_back("INBOX");
    std::vector<std::string> folders;
    Walk("", folders);
    const std::vector<std::string> hidden = subscribedOnly ? ReadHidden() : std::vector<std::string>();
    for (const std::string& folder : folders) {
        // The pattern is held against the listed name "INBOX/x", the hidden list against the
        // folder "INBOX.x".
        const std::string listed = ListedName(folder);
        if (!MatchPattern(listed, full)) continue;
        if (std::any_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return StrEqualsNoCase(h, folder); }))
            continue;
        names.push_back(listed);
    }
    return names;
}

std::string ImapFolders::Attributes(const std::string& listedName) const {
    std::ifstream in(root_ + "/" + listedName + "/XListFlags.lst", std::ios::binary);
    if (!in) return {};
    std::ostringstream content;
    content << in.rdbuf();
    std::string text;
    // Control characters, line ends among them, are dropped and the text stops at 1024 bytes, so
    // the result fits on one response line. Bytes above 0x7F stay.
    for (char c : content.str())
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && text.size() < 1024) text += c;
    return text;
}
