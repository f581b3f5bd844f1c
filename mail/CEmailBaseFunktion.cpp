// Mail-store files: numbering, durable completion, unique ids, renames and
// deletions with retries, the forward marker.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CLogFile.h"
#include "mail/MailFileHolds.h"
#include "mail/MailFileNumbers.h"
#include "platform/Clocks.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"
#include "platform/UniqueFd.h"
#include "server/MailStoreNames.h"
#include "server/CServer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kUidlBytes = 4096;
constexpr int kRenameTries = 3;
constexpr int kRemoveTries = 5;
constexpr auto kRenamePause = std::chrono::milliseconds(500);
constexpr auto kRemovePause = std::chrono::milliseconds(1000);
constexpr const char* kForwardMarker = "X-FORWARD-IXTA-SERVER: ";

// The numbers that files of this prefix hold in the folder, whatever their
// extension, and those that sessions' message lists still name though the
// file was deleted (MailFileHolds); false when the folder can't be read.
bool TakenNumbers(const std::string& folder, const std::string& prefix, std::vector<bool>& taken) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::SearchFolder(folder, prefix + "*", entries, false)) return false;
    taken.assign(MailFileNumbers::kHighest + 1, false);
    for (const platform::FolderEntry& entry : entries) taken[MailFileNumbers::NumberOf(entry.name, prefix)] = true;
    MailFileHolds::Shared().MarkHeld(folder, prefix, taken);
    return true;
}

using Claim = MailFileNumbers::Claim;

// The number a new file of the folder and prefix gets: the next one that
// `claim` takes (MailFileNumbers). Every path that makes a message file,
// queue file or spool file takes its number here. Called under the
// mail-store lock, which guards the numbers of every folder.
bool TakeNumber(const std::string& folder, const std::string& prefix,
                const std::function<Claim(const std::string& name, uint32_t number)>& claim, uint32_t& number) {
    const std::string namePrefix = folder + "/" + prefix;
    return MailFileNumbers::Of(folder, prefix).Take(
        [&](std::vector<bool>& taken) { return TakenNumbers(folder, prefix, taken); },
        [&](uint32_t candidate) { return claim(namePrefix, candidate); }, number);
}

// A claim's outcome from the Windows error of a failed attempt.
Claim ClaimAfter(uint32_t error) {
    return error == win::ERROR_FILE_EXISTS || error == win::ERROR_ALREADY_EXISTS ? Claim::kTaken : Claim::kFailed;
}

std::string NumberedName(const std::string& namePrefix, uint32_t number, const std::string& extension) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05u.", number);
    return namePrefix + digits + extension;
}

void LogStoreFailure(const char* what, const std::string& path) {
    CServer::LogRepeatedFailure(
        "CEmailBaseFunktion",
        CLogFile::TextLine(("Error storing mail file, " + std::string(what) + ": %s").c_str(), path.c_str()));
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

std::string CEmailBaseFunktion::WithExtension(const std::string& path, const std::string& extension) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    const bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasDot ? path.substr(0, dot + 1) : path + ".") + extension;
}

std::mutex& CEmailBaseFunktion::MailStoreLock() {
    static std::mutex lock;
    return lock;
}

std::string CEmailBaseFunktion::StoreFolder(const std::string& subFolder) {
    const std::string base = MailBaseDir();
    if (base.empty() || !IsSafeSubFolder(subFolder)) return {};
    return platform::NativePath(base + subFolder);
}

bool CEmailBaseFunktion::CreateMailFile(std::unique_ptr<CStdFile>* file, const std::string& subFolder,
                                        std::string& path, uint32_t& number, bool inbound) {
    if (file) file->reset();
    const std::string folder = StoreFolder(subFolder);
    if (folder.empty()) return false;
    std::lock_guard<std::mutex> hold(MailStoreLock());
    return TakeNumber(folder, inbound ? "In_" : "Out_",
                      [&](const std::string& namePrefix, uint32_t candidate) {
                          const std::string name = NumberedName(namePrefix, candidate, kMailWritingExtension);
                          if (!file) {
                              if (platform::FileExists(name)) return Claim::kTaken;
                          } else {
                              auto created = std::make_unique<CStdFile>(name, win::CREATE_NEW,
                                                                        win::GENERIC_READ | win::GENERIC_WRITE,
                                                                        win::FILE_SHARE_READ | win::FILE_SHARE_WRITE);
                              if (!created->IsOpen()) return ClaimAfter(created->GetLastError());
                              *file = std::move(created);
                          }
                          path = name;
                          return Claim::kClaimed;
                      },
                      number);
}

bool CEmailBaseFunktion::LinkMailFileAt(int sourceFolderFd, const std::string& sourceName, const std::string& folder,
                                        int folderFd, const std::string& extension, std::string& path,
                                        uint32_t& number) {
    if (folder.empty()) return false;
    std::lock_guard<std::mutex> hold(MailStoreLock());
    return TakeNumber(folder, "In_",
                      [&](const std::string& namePrefix, uint32_t candidate) {
                          std::string name = NumberedName(namePrefix, candidate, extension);
                          // Relative to the open folder: its own name only.
                          const std::string target = folderFd == AT_FDCWD ? name : name.substr(folder.size() + 1);
                          uint32_t error = 0;
                          if (!platform::LinkNoReplaceAt(sourceFolderFd, sourceName, folderFd, target, error))
                              return ClaimAfter(error);
                          path = std::move(name);
                          return Claim::kClaimed;
                      },
                      number);
}

bool CEmailBaseFunktion::RenumberWritingFile(std::string& path, const std::string& extension) {
    const std::string native = platform::NativePath(path);
    const size_t slash = native.rfind('/');
    uint32_t taken = 0, error = 0;
    std::lock_guard<std::mutex> hold(MailStoreLock());
    const bool moved = TakeNumber(native.substr(0, slash), "In_",
                                  [&](const std::string& namePrefix, uint32_t candidate) {
                                      if (platform::FileExists(NumberedName(namePrefix, candidate, extension)))
                                          return Claim::kTaken;
                                      std::string to = NumberedName(namePrefix, candidate, kMailWritingExtension);
                                      if (!platform::RenameNoReplace(native, to, error)) return ClaimAfter(error);
                                      path = std::move(to);
                                      return Claim::kClaimed;
                                  },
                                  taken);
    if (!moved) LogStoreFailure("not renamed", native);
    return moved;
}

bool CEmailBaseFunktion::NameMailFile(std::string& path, const std::string& extension, uint32_t* number) {
    const std::string native = platform::NativePath(path);
    const std::string target = WithExtension(native, extension);
    uint32_t error = 0;
    std::lock_guard<std::mutex> hold(MailStoreLock());
    if (platform::RenameNoReplace(native, target, error)) {
        path = target;
        return true;
    }
    // Another process put a file under the final name since the number was
    // chosen: the message takes the next free one instead.
    const size_t slash = native.rfind('/');
    const std::string name = native.substr(slash + 1);
    const std::string prefix = MailFileNumbers::NumberOf(name, "In_") != 0 ? "In_" : "Out_";
    uint32_t taken = 0;
    const bool renamed =
        ClaimAfter(error) == Claim::kTaken && MailFileNumbers::NumberOf(name, prefix) != 0 &&
        TakeNumber(native.substr(0, slash), prefix,
                   [&](const std::string& namePrefix, uint32_t candidate) {
                       const std::string moved = NumberedName(namePrefix, candidate, extension);
                       if (!platform::RenameNoReplace(native, moved, error)) return ClaimAfter(error);
                       path = moved;
                       return Claim::kClaimed;
                   },
                   taken);
    if (!renamed) LogStoreFailure("not renamed", target);
    if (renamed && number) *number = taken;
    return renamed;
}

bool CEmailBaseFunktion::CompleteMailFile(CStdFile& file, std::string& path, const std::string& extension,
                                          uint32_t* number) {
    const std::string native = platform::NativePath(path);
    const bool written = file.IsOpen() && !file.WriteFailed() && file.Flush();
    file.Close();
    if (!written) LogStoreFailure("not written", native);
    std::string target = native;
    if (!written || !NameMailFile(target, extension, number)) {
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
    uidl = MakeUidlOf(file.IsOpen() ? file.GetHandle() : -1);
    file.Seek(0, win::FILE_BEGIN);
}

std::string CEmailBaseFunktion::MakeUidlOf(int fd) {
    // The first bytes read where they lie, straight into a buffer that
    // needs no clearing: no read buffer is filled and no position moves.
    char head[kUidlBytes];
    size_t length = 0;
    while (fd >= 0 && length < kUidlBytes) {
        const ssize_t count = ::pread(fd, head + length, kUidlBytes - length, static_cast<off_t>(length));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        length += static_cast<size_t>(count);
    }
    return MakeUidl(head, length);
}

std::string CEmailBaseFunktion::MakeUidlOfPath(const std::string& path) {
    const platform::UniqueFd fd(::open(platform::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
    return MakeUidlOf(fd.get());
}

std::string CEmailBaseFunktion::MakeUidl(const void* data, size_t length) {
    return UidlOf(ElfHash(data, length < kUidlBytes ? length : kUidlBytes));
}

uint32_t CEmailBaseFunktion::ElfHash(const void* data, size_t length) {
    const auto* bytes = static_cast<const signed char*>(data);
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) {
        // Bytes count signed, as the ids always had them.
        const uint32_t t = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
        // The top nibble folds into bits 4-7 and leaves: when it is zero
        // that changes nothing, so no test for it. Masking the low 28 bits
        // apart from the fold keeps the chain from one byte to the next short.
        h = (t & 0x0FFFFFFFu) ^ ((t >> 24) & 0xF0u);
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
