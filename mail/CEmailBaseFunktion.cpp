// Mail-store files: numbering, durable completion, unique ids, renames and
// deletions with retries, the forward marker.
#include "mail/CEmailBaseFunktion.h"

#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"
#include "server/MailStoreNames.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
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
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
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
    std::vector<bool> taken;
    if (!TakenNumbers(folder, prefix, taken)) return false;
    // Another process may create a name between the listing and the creation:
    // create-new then fails and the next number is tried.
    for (uint32_t n = NextNumber(taken); n != 0; taken[n] = true, n = NextNumber(taken)) {
        char name[32];
        std::snprintf(name, sizeof name, "/%s%05u.%s", prefix.c_str(), n, kMailWritingExtension);
        std::string candidate = folder + name;
        if (!file) {
            if (platform::FileExists(candidate)) continue;
            path = candidate;
            number = n;
            return true;
        }
        auto created = std::make_unique<CStdFile>(candidate, win::CREATE_NEW, win::GENERIC_READ | win::GENERIC_WRITE,
                                                  win::FILE_SHARE_READ | win::FILE_SHARE_WRITE);
        if (created->IsOpen()) {
            *file = std::move(created);
            path = candidate;
            number = n;
            return true;
        }
        if (created->GetLastError() != win::ERROR_FILE_EXISTS) return false;
    }
    return false;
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
            file = std::move(created);
            path = candidate;
            number = n;
            return true;
        }
        if (created->GetLastError() != win::ERROR_FILE_EXISTS) return false;
    }
    return false;
}

bool CEmailBaseFunktion::CompleteMailFile(CStdFile& file, std::string& path, const std::string& extension) {
    const std::string native = platform::NativePath(path);
    const std::string target = WithExtension(native, extension);
    bool durable = file.IsOpen() && !file.WriteFailed() && file.Flush();
    file.Close();
    uint32_t error = 0;
    if (durable && !platform::RenameNoReplace(native, target, error)) {
        platform::OutputDebugString("Rename fehlgeschlagen mit Error: " + std::to_string(error) + ", File = " + path +
                                    "\r\n");
        durable = false;
    }
    if (!durable) {
        CStdFile::DeleteFile(native);
        return false;
    }
    if (!platform::SyncFolderOf(target)) {
        // The name may not survive a crash: the mail counts as not stored.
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
