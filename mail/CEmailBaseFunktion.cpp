// Mail-store files: numbering, durable completion, unique ids, renames and
// deletions with retries, the forward marker.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CLogFile.h"
#include "platform/Clocks.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"
#include "server/MailStoreNames.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint32_t kHighestNumber = 99999;
constexpr uint32_t kUidlBytes = 4096;
constexpr int kRenameTries = 3;
constexpr int kRemoveTries = 5;
constexpr auto kRenamePause = std::chrono::milliseconds(500);
constexpr auto kRemovePause = std::chrono::milliseconds(1000);
constexpr const char* kForwardMarker = "X-FORWARD-IXTA-SERVER: ";

// The number of a name "<prefix>NNNNN" or "<prefix>NNNNN.<anything>", prefix
// in any letter case; 0 for every other name.
uint32_t NumberOf(const std::string& name, const std::string& prefix) {
    const size_t digitsAt = prefix.size();
    if (name.size() < digitsAt + 5 || (name.size() > digitsAt + 5 && name[digitsAt + 5] != '.')) return 0;
    if (!platform::MatchesNoCase(name.substr(0, digitsAt), prefix)) return 0;
    uint32_t number = 0;
    for (size_t i = digitsAt; i < digitsAt + 5; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return number;
}

// The numbers that files of this prefix hold in the folder, whatever their
// extension; false when the folder can't be read.
bool TakenNumbers(const std::string& folder, const std::string& prefix, std::vector<bool>& taken) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::SearchFolder(folder, prefix + "*", entries, false)) return false;
    taken.assign(kHighestNumber + 1, false);
    for (const platform::FolderEntry& entry : entries) taken[NumberOf(entry.name, prefix)] = true;
    return true;
}

// The one after the highest number in use; after 99999 the lowest free one.
// A freed number is not handed out again while higher ones exist, so a
// session that still lists an old message never reaches a newer one by its name.
uint32_t NextNumber(const std::vector<bool>& taken) {
    uint32_t highest = kHighestNumber;
    while (highest > 0 && !taken[highest]) --highest;
    if (highest < kHighestNumber) return highest + 1;
    for (uint32_t n = 1; n <= kHighestNumber; ++n)
        if (!taken[n]) return n;
    return 0;
}

// The file a folder's highest number was last handed to, per folder and
// prefix, so that a new file needs no listing of a folder that may hold tens
// of thousands of messages. The number holds while that file is still there
// (so the folder is the same one and nothing lower is due); otherwise the
// folder is listed again. A file dropped in by another process under a
// higher number shows as a name taken at the exclusive creation or at the
// rename without replacing. Guarded by the mail-store lock.
class RememberedNumbers {
public:
    // The number after the remembered one; 0 when the folder must be listed.
    uint32_t Next(const std::string& key) const {
        const auto found = last_.find(key);
        if (found == last_.end() || found->second.number >= kHighestNumber ||
            !platform::FileExists(found->second.path))
            return 0;
        return found->second.number + 1;
    }
    // `listed`: the number came from a listing and replaces what was known.
    void Remember(const std::string& key, uint32_t number, const std::string& path, bool listed) {
        Entry& entry = last_[key];
        if (listed || number > entry.number) entry = Entry{number, path};
    }
    // The remembered file got its final name.
    void Renamed(const std::string& key, const std::string& from, const std::string& to) {
        const auto found = last_.find(key);
        if (found != last_.end() && found->second.path == from) found->second.path = to;
    }

private:
    struct Entry {
        uint32_t number = 0;
        std::string path;
    };
    std::unordered_map<std::string, Entry> last_;
};

RememberedNumbers& Remembered() {
    static RememberedNumbers numbers;
    return numbers;
}

// The memory's key of a file's path: its folder and name prefix.
std::string NumberKeyOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const bool inbound = NumberOf(path.substr(slash + 1), "In_") != 0;
    return path.substr(0, slash + 1) + (inbound ? "In_" : "Out_");
}

std::string NumberedName(const std::string& prefix, uint32_t number, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "/%s%05u.%s", prefix.c_str(), number, extension);
    return name;
}

void LogStoreFailure(const char* what, const std::string& path) {
    g_LogFile.AddLineText("Server.log", ("Error storing mail file, " + std::string(what) + ": %s").c_str(),
                          path.c_str());
}

// A client may name the folder (IMAP mailboxes): it never leaves the store.
bool IsSafeSubFolder(const std::string& subFolder) {
    std::string native = platform::NativePath(subFolder);
    size_t start = 0;
    while (start <= native.size()) {
        size_t end = native.find('/', start);
        if (end == std::string::npos) end = native.size();
        if (native.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

std::string WithExtension(const std::string& path, const std::string& extension) {
    const size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path + "." : path.substr(0, dot + 1)) + extension;
}

// Ids handed out in the current second, so that equal heads never share one.
struct IssuedIds {
    std::mutex lock;
    uint32_t second = 0;
    std::unordered_set<uint32_t> hashes;
};

IssuedIds& Issued() {
    static IssuedIds issued;
    return issued;
}

std::string UidlOf(uint32_t hash) {
    const uint32_t now = static_cast<uint32_t>(platform::WallSeconds());
    IssuedIds& issued = Issued();
    {
        std::lock_guard<std::mutex> hold(issued.lock);
        if (issued.second != now) {
            issued.second = now;
            issued.hashes.clear();
        }
        while (!issued.hashes.insert(hash).second) ++hash;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%lu.%lu@Ixta-Server", static_cast<unsigned long>(hash),
                  static_cast<unsigned long>(now));
    return text;
}

} // namespace

std::string CEmailBaseFunktion::MailBaseDir() { return MailBaseDirPath(); }

std::mutex& CEmailBaseFunktion::MailStoreLock() {
    static std::mutex lock;
    return lock;
}

bool CEmailBaseFunktion::CreateMailFile(std::unique_ptr<CStdFile>* file, const std::string& subFolder,
                                        std::string& path, uint32_t& number, bool inbound) {
    if (file) file->reset();
    const std::string base = MailBaseDir();
    if (base.empty() || !IsSafeSubFolder(subFolder)) return false;
    const std::string folder = platform::NativePath(base + subFolder);
    const std::string prefix = inbound ? "In_" : "Out_";

    std::lock_guard<std::mutex> hold(MailStoreLock());
    const std::string key = folder + "/" + prefix;
    std::vector<bool> taken;
    // Another process may create a name after the listing (or beyond the
    // remembered number): create-new then fails and the folder is listed.
    for (uint32_t n = Remembered().Next(key);; n = taken.empty() ? 0 : NextNumber(taken)) {
        if (n == 0) {
            if (taken.empty() && !TakenNumbers(folder, prefix, taken)) return false;
            n = NextNumber(taken);
            if (n == 0) return false;
        }
        if (!taken.empty()) taken[n] = true;
        const std::string candidate = folder + NumberedName(prefix, n, kMailWritingExtension);
        if (!file) {
            if (platform::FileExists(candidate)) continue;
            path = candidate;
            number = n;
            return true;
        }
        auto created = std::make_unique<CStdFile>(candidate, win::CREATE_NEW, win::GENERIC_READ | win::GENERIC_WRITE,
                                                  win::FILE_SHARE_READ | win::FILE_SHARE_WRITE);
        if (created->IsOpen()) {
            Remembered().Remember(key, n, candidate, !taken.empty());
            *file = std::move(created);
            path = candidate;
            number = n;
            return true;
        }
        if (created->GetLastError() != win::ERROR_FILE_EXISTS) return false;
    }
}

bool CEmailBaseFunktion::CreateNextMailFile(std::unique_ptr<CStdFile>& file, const std::string& subFolder,
                                            uint32_t after, const std::string& extension, std::string& path,
                                            uint32_t& number) {
    file.reset();
    const std::string base = MailBaseDir();
    if (base.empty() || !IsSafeSubFolder(subFolder)) return false;
    const std::string folder = platform::NativePath(base + subFolder);
    std::lock_guard<std::mutex> hold(MailStoreLock());
    for (uint32_t n = after + 1; n <= kHighestNumber; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/In_%05u.%s", n, kMailWritingExtension);
        const std::string candidate = folder + name;
        // Another writer may have taken the number and completed its file since.
        if (platform::FileExists(WithExtension(candidate, extension))) continue;
        auto created = std::make_unique<CStdFile>(candidate, win::CREATE_NEW, win::GENERIC_READ | win::GENERIC_WRITE,
                                                  win::FILE_SHARE_READ | win::FILE_SHARE_WRITE);
        if (created->IsOpen()) {
            Remembered().Remember(folder + "/In_", n, candidate, false);
            file = std::move(created);
            path = candidate;
            number = n;
            return true;
        }
        if (created->GetLastError() != win::ERROR_FILE_EXISTS) return false;
    }
    return false;
}

namespace {

// Renames the written file to the lowest free number after the highest in
// use (listing the folder, which may have changed behind the remembered
// number). Called under the mail-store lock.
bool RenameToFreeNumber(const std::string& native, const std::string& extension, std::string& target,
                        uint32_t* number) {
    const size_t slash = native.rfind('/');
    const std::string folder = native.substr(0, slash);
    const std::string name = native.substr(slash + 1);
    const std::string prefix = NumberOf(name, "In_") != 0 ? "In_" : "Out_";
    if (NumberOf(name, prefix) == 0) return false;
    std::vector<bool> taken;
    if (!TakenNumbers(folder, prefix, taken)) return false;
    for (uint32_t n = NextNumber(taken); n != 0; taken[n] = true, n = NextNumber(taken)) {
        const std::string candidate = folder + NumberedName(prefix, n, extension.c_str());
        uint32_t error = 0;
        if (platform::RenameNoReplace(native, candidate, error)) {
            Remembered().Remember(folder + "/" + prefix, n, candidate, true);
            target = candidate;
            if (number) *number = n;
            return true;
        }
        if (error != win::ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

} // namespace

bool CEmailBaseFunktion::CompleteMailFile(CStdFile& file, std::string& path, const std::string& extension,
                                          uint32_t* number) {
    const std::string native = platform::NativePath(path);
    std::string target = WithExtension(native, extension);
    bool durable = file.IsOpen() && !file.WriteFailed() && file.Flush();
    file.Close();
    if (!durable) LogStoreFailure("not written", native);
    if (durable) {
        // Under the lock, so the remembered number always names a file that exists.
        std::lock_guard<std::mutex> hold(MailStoreLock());
        uint32_t error = 0;
        if (!platform::RenameNoReplace(native, target, error)) {
            // Another process put a file under the final name since the number
            // was chosen: the message takes the next free one instead.
            durable = error == win::ERROR_ALREADY_EXISTS && RenameToFreeNumber(native, extension, target, number);
            if (!durable) LogStoreFailure("not renamed", target);
        }
        if (durable) Remembered().Renamed(NumberKeyOf(native), native, target);
    }
    if (!durable) {
        CStdFile::DeleteFile(native);
        return false;
    }
    if (!platform::SyncFolderOf(target)) {
        // The name may not survive a crash: the mail counts as not stored.
        LogStoreFailure("folder not flushed", target);
        CStdFile::DeleteFile(target);
        return false;
    }
    path = target;
    return true;
}

void CEmailBaseFunktion::MakeUidl(CStdFile& file, std::string& uidl) {
    std::vector<char> head(kUidlBytes);
    file.Read(head.data(), kUidlBytes);
    const uint32_t length = file.GetReadCount();
    file.Seek(0, win::FILE_BEGIN);
    uidl = MakeUidl(head.data(), length);
}

std::string CEmailBaseFunktion::MakeUidl(const void* data, size_t length) {
    return UidlOf(ElfHash(data, length < kUidlBytes ? length : kUidlBytes));
}

uint32_t CEmailBaseFunktion::ElfHash(const void* data, size_t length) {
    const auto* bytes = static_cast<const signed char*>(data);
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) {
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
        const uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

bool CEmailBaseFunktion::RenameWithRetry(const std::string& path, const std::string& extension) {
    for (int attempt = 1; attempt <= kRenameTries; ++attempt) {
        if (CStdFile::RenameFile(path, extension)) return true;
        platform::OutputDebugString("Rename fehlgeschlagen mit Error: " + std::to_string(errno) + ", File = " + path +
                                    "\r\n");
        std::this_thread::sleep_for(kRenamePause);
    }
    return false;
}

bool CEmailBaseFunktion::RemoveWithRetry(const std::string& path) {
    for (int attempt = 1; attempt <= kRemoveTries; ++attempt) {
        if (CStdFile::DeleteFile(path)) return false;
        platform::OutputDebugString("Remove fehlgeschlagen mit Error: " + std::to_string(errno) + ", File = " + path +
                                    "\r\n");
        // A missing file won't appear by waiting for it.
        if (!platform::FileExists(platform::NativePath(path))) return true;
        std::this_thread::sleep_for(kRemovePause);
    }
    return true;
}

bool CEmailBaseFunktion::HasForwardMarker(const std::string& path) {
    CStdFile file(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file.IsOpen()) return false;
    const size_t markerLength = std::char_traits<char>::length(kForwardMarker);
    std::vector<char> line(4096);
    bool lineStart = true;
    while (!file.IsEof()) {
        file.ReadLine(line.data(), static_cast<uint32_t>(line.size()));
        // Only the start of a line counts, not the continuation of a long one.
        if (lineStart && std::string_view(line.data()).substr(0, markerLength) == kForwardMarker) return true;
        lineStart = file.IsLineComplete();
    }
    return false;
}
