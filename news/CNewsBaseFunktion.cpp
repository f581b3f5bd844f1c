/*
 * Keeps the news store on disk: finds a group's folder, reads and writes its index, appends and
 * expires overview lines and creates temporary article files. Storing an article goes through
 * AppendOverviewLine and then AddToGroupIndex, which calls ExpireOverview once the group is over
 * its limit; in that order the expiry sees the new line. These run under a StoreLock taken by the
 * caller, while CreateTempArticleFile and UpdateImportEntry take it themselves; the mutex isn't
 * recursive, so they must not be called with it held.
 */
#include "news/CNewsBaseFunktion.h"

#include "foundation/CConfig.h"
#include "foundation/SettingDefaults.h"
#include "news/NewsFields.h"
#include "news/NewsLineReader.h"
#include "platform/ConfinedFolder.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "platform/FolderSearch.h"
#include "platform/PendingFile.h"
#include "platform/WinConstants.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

bool IsFolder(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// An empty answer means that the path couldn't be resolved; GroupFolder then refuses the group.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.empty() ? "." : path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The first folder entry of `folder` whose name equals `name` ignoring case.
std::string FindNoCase(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return {};
    std::string found;
    while (dirent* entry = ::readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void PutLittleEndian(char* out, uint64_t value) {
    // Lowest byte first whatever the machine's own order: 300 is written as 2C 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint64_t GetLittleEndian(const unsigned char* in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

bool WriteGroupIndex(const std::string& folder, const GroupIndexRecord& record) {
    char bytes[GroupIndexRecord::kSize];
    PutLittleEndian(bytes, record.first);
    PutLittleEndian(bytes + 8, record.last);
    PutLittleEndian(bytes + 16, record.count);
    if (!IsFolder(folder)) return false;
    uint32_t error = 0;
    return platform::ReplaceFileContents(folder + "/index.db", std::string_view(bytes, sizeof bytes), error);
}

// The whole file, or nothing when it can't be read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string data;
    char block[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        // An error midway discards the part already read: callers write the file back from this
        // text, and a short one would lose the rest for good.
        if (count < 0) return std::nullopt;
        if (count == 0) return data;
        data.append(block, static_cast<size_t>(count));
    }
}

// Complete lines of a text; a last line without LF is left out.
std::vector<std::string> CompleteLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        size_t stop = end;
        if (stop > pos && text[stop - 1] == '\r') --stop;
        lines.push_back(text.substr(pos, stop - pos));
    }
    return lines;
}

} // namespace

CNewsBaseFunktion::CNewsBaseFunktion() { ++Instances(); }

CNewsBaseFunktion::~CNewsBaseFunktion() { --Instances(); }

std::atomic<int>& CNewsBaseFunktion::Instances() {
    static std::atomic<int> count{0};
    return count;
}

int CNewsBaseFunktion::InstanceCount() { return Instances(); }

std::mutex& CNewsBaseFunktion::StoreLock() {
    static std::mutex lock;
    return lock;
}

std::string CNewsBaseFunktion::GetNewsBaseDir() {
    CConfig config;
    std::string folder = platform::SettingPath(SettingOrDefault(config, "NEWSSERVER", "NewsBaseDir"));
    // Callers glue names straight onto the folder. An empty setting stays empty and stands for the
    // current folder; a slash added to it would name the root.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::optional<std::string> CNewsBaseFunktion::GroupFolder(const std::string& group) {
    if (!news::IsSafeGroupName(group)) return std::nullopt;
    const std::string base = GetNewsBaseDir();
    std::string folder = base + group;
    // The name is one entry of the base: a real folder there is inside it,
    // only a link may lead out (and is resolved below).
    struct stat entry{};
    if (::lstat(folder.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) return folder;
    if (!IsFolder(folder)) {
        const std::string found = FindNoCase(base.empty() ? "." : base, group);
        // No match isn't a refusal: the path answered is then no existing folder, which is why
        // StoreArticle and WriteGroupIndex test for one before they write.
        if (found.empty() || !IsFolder(base + found)) return folder;
        folder = base + found;
    }
    // A link may lead anywhere; the folder it resolves to must stay inside.
    const std::string root = RealPath(base);
    const std::string real = RealPath(folder);
    // A shared beginning isn't enough. With the root "/srv/news" a link to "/srv/news2/a" begins
    // alike, but the character after the root is "2" and not "/", so it is refused; a link to the
    // root itself fails on the length. The root "/" already ends in the slash, hence its
    // exception.
    if (root.empty() || real.size() <= root.size() || real.compare(0, root.size(), root) != 0 ||
        (root != "/" && real[root.size()] != '/'))
        return std::nullopt;
    return folder;
}

bool CNewsBaseFunktion::ReadGroupIndex(const std::string& group, GroupIndexRecord& record) {
    // Cleared first and filled after the last byte has arrived, so a short or unreadable file
    // leaves zeros along with the false.
    record = GroupIndexRecord();
    const auto folder = GroupFolder(group);
    if (!folder) return false;
    platform::UniqueFd fd(::open((*folder + "/index.db").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ENOTDIR;
    unsigned char bytes[GroupIndexRecord::kSize];
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t count = ::read(fd.get(), bytes + have, sizeof bytes - have);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        have += static_cast<size_t>(count);
    }
    record.first = GetLittleEndian(bytes);
    record.last = GetLittleEndian(bytes + 8);
    record.count = GetLittleEndian(bytes + 16);
    return true;
}

bool CNewsBaseFunktion::AddToGroupIndex(const std::string& group, uint64_t number) {
    GroupIndexRecord record;
    if (group.empty() || !ReadGroupIndex(group, record)) return false;
    if (record.first == 0) record.first = number;
    // The number is taken without a comparison, so articles have to be registered in rising order.
    record.last = number;
    record.count += 1;
    int64_t limit = CConfig().GetLong("NEWSSERVER", "MaxArtikel");
    if (limit == 0) limit = kDefaultMaxArticles;
    // A negative limit means no expiry. With a limit of 100, a count of 101 drops the oldest
    // thread; if that had 7 articles, 94 remain. One call removes at most one thread, so a group
    // can stay above a lowered limit for a while.
    if (limit > 0 && record.count > static_cast<uint64_t>(limit)) {
        uint64_t first = 0;
        const uint64_t removed = ExpireOverview(group, first);
        if (removed > 0) {
            record.count = removed < record.count ? record.count - removed : 0;
            record.first = first;
        }
    }
    return WriteGroupIndex(*GroupFolder(group), record);
}

uint64_t CNewsBaseFunktion::ExpireOverview(const std::string& group, uint64_t& first) {
    first = 0;
    const auto folder = GroupFolder(group);
    if (!folder) return 0;
    const std::string path = *folder + "/XOver.adb";
    const auto text = ReadWholeFile(path);
    if (!text) return 0;
    const std::vector<std::string> lines = CompleteLines(*text);

    std::set<uint64_t> doomed;
    std::string rootId;
    for (const std::string& line : lines) {
        const auto fields = news::SplitOverviewFields(line);
        // Field 0 is the number, 4 the Message-ID and 5 the References, in the order
        // StoredOverviewLine writes them. Shorter lines can't be placed in a thread and don't mark
        // anything for removal.
        if (fields.size() < 6) continue;
        if (rootId.empty()) {
            if (!fields[5].empty() || fields[4].empty()) continue;
            rootId = fields[4];
        } else if (strcasestr(fields[5].c_str(), rootId.c_str()) == nullptr) {
            continue;
        }
        doomed.insert(news::LeadingNumber(fields[0]));
    }
    if (rootId.empty()) return 0;

    std::string kept;
    std::vector<uint64_t> removed;
    for (const std::string& line : lines) {
        const uint64_t number = news::LeadingNumber(line);
        if (doomed.count(number)) {
            removed.push_back(number);
            continue;
        }
        if (kept.empty()) first = number;
        kept += line;
        kept += "\r\n";
    }
    uint32_t error = 0;
    // The overview is replaced before the articles go: if that fails, the articles are still there
    // and 0 is answered. The other order could leave lines that name deleted files.
    if (!platform::ReplaceFileContents(path, kept, error)) {
        first = 0;
        return 0;
    }
    // Article paths come from the parsed number alone, never the line's text.
    for (uint64_t number : removed)
        if (number != 0) ::unlink((*folder + "/" + std::to_string(number)).c_str());
    return removed.size();
}

bool CNewsBaseFunktion::CreateTempArticleFile(std::unique_ptr<CStdFile>& file, std::string& path) {
    std::lock_guard<std::mutex> hold(StoreLock());
    file.reset();
    const std::string base = GetNewsBaseDir();
    std::vector<platform::FolderEntry> entries;
    platform::SearchFolder(base.empty() ? "." : base, "*.tmp", entries, false);
    uint64_t highest = 0;
    for (const auto& entry : entries) highest = std::max(highest, news::LeadingNumber(entry.name));
    // With 3.tmp and 12.tmp present, 13.tmp is tried first. CREATE_NEW fails on a name that
    // exists, and the next number follows, up to 99 tries; a different error ends the search at
    // once.
    for (uint64_t number = highest + 1; number < highest + 100; ++number) {
        auto candidate = std::make_unique<CStdFile>(base + std::to_string(number) + ".tmp", win::CREATE_NEW,
                                                    win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ);
        if (candidate->IsOpen()) {
            file = std::move(candidate);
            path = base + std::to_string(number) + ".tmp";
            return true;
        }
        if (candidate->GetLastError() != win::ERROR_FILE_EXISTS) break;
    }
    return false;
}

void CNewsBaseFunktion::UpdateImportEntry(const std::string& group, bool refused, const std::string* description) {
    std::lock_guard<std::mutex> hold(StoreLock());
    const std::string path = GetNewsBaseDir() + "Import.adb";
    const auto text = ReadWholeFile(path);
    if (!text) return;
    std::string out;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        const bool complete = end != std::string::npos;
        // Unlike in CompleteLines, a last line without LF counts here and gets its CR LF on the
        // way out. Blank lines are dropped.
        if (!complete) end = text->size();
        std::string line = text->substr(pos, end - pos);
        pos = complete ? end + 1 : end;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto fields = news::SplitListFields(line);
        // The group must match exactly, letter case included; comments and lines with fewer than
        // six fields go back as they were.
        if (!news::IsCommentLine(line) && fields.size() >= 6 && fields[2] == group) {
            line = fields[0];
            for (size_t i = 1; i < fields.size(); ++i) {
                std::string field = fields[i];
                if (i == 3 && refused) field = "N";
                // Quoted again even when the text stays, since blanks part the fields and a
                // description may hold some. A new description must therefore bring no double
                // quote of its own; DescriptionField turns them into apostrophes.
                if (i == 5) field = "\"" + (description ? *description : field) + "\"";
                line += " " + field;
            }
        }
        out += line + "\r\n";
    }
    uint32_t error = 0;
    platform::ReplaceFileContents(path, out, error);
}

bool CNewsBaseFunktion::AppendOverviewLine(const std::string& folder, const std::string& line) {
    const std::string path = folder + "/XOver.adb";
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return false;
    // A line cut by a crash would glue onto the new one: it is cut off first.
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size > 0) {
        char last = 0;
        if (::pread(fd.get(), &last, 1, size - 1) != 1) return false;
        if (last != '\n') {
            off_t keep = size;
            char byte = 0;
            while (keep > 0 && ::pread(fd.get(), &byte, 1, keep - 1) == 1 && byte != '\n') --keep;
            if (::ftruncate(fd.get(), keep) != 0) return false;
        }
    }
    // One write for the whole line: a reader sees it all or not at all.
    const off_t at = ::lseek(fd.get(), 0, SEEK_END);
    if (::pwrite(fd.get(), line.data(), line.size(), at) != static_cast<ssize_t>(line.size())) {
        // A short write is taken back to the old end, so that no half line stays in the file.
        if (::ftruncate(fd.get(), at) != 0) return false;
        return false;
    }
    return ::fsync(fd.get()) == 0;
}

bool CNewsBaseFunktion::WriteNewFile(const std::string& folder, const std::string& name, const std::string& data,
                                     bool& taken) {
    taken = false;
    platform::ConfinedFolder confined(folder.empty() ? "." : folder);
    if (!confined.IsOpen()) return false;
    platform::PendingFile file;
    uint32_t error = 0;
    if (!file.Create(confined, name, error)) {
        // The name can turn out to be taken here or at the commit, if another writer came first in
        // between. A false answer with `taken` unset has a different cause.
        taken = error == win::ERROR_FILE_EXISTS;
        return false;
    }
    if (!file.Write(data.data(), data.size())) return false;
    if (!file.Commit(error)) {
        taken = error == win::ERROR_FILE_EXISTS;
        return false;
    }
    // The folder is synced too: without that a crash could lose the new name although the data is
    // on disk.
    platform::SyncFolderOf((folder.empty() ? "." : folder) + "/" + name);
    return true;
}
