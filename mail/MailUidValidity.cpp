#include "mail/MailUidValidity.h"

#include "foundation/CLogFile.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "server/MailStoreNames.h"
#include "server/CServer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>

namespace {

constexpr uint64_t kTop = std::numeric_limits<uint32_t>::max();

// What this process knows: the last value it gave, and its reservation.
struct Reservation {
    std::mutex mutex;
    uint32_t last = 0;
    // The file reserved in, the last value reserved, and the file's stamp
    // after the write: a file changed since is read again.
    std::string file;
    uint64_t end = 0;
    std::optional<platform::FileStamp> stamp;
};

Reservation& Held() {
    static Reservation reservation;
    return reservation;
}

std::string StoreFile() {
    const std::string base = MailBaseDirPath();
    return base.empty() ? std::string() : base + "/" + MailUidValidity::kFileName;
}

uint64_t Now() { return static_cast<uint64_t>(std::max<int64_t>(platform::WallSeconds(), 1)); }

// The value the file holds: 0 when there is no file, kTop for any number
// at or beyond it; none when it holds something else.
std::optional<uint64_t> Recorded(const std::string& file) {
    if (!platform::FileExists(file)) return 0;
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : line) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = std::min(value * 10 + static_cast<uint64_t>(c - '0'), kTop);
    }
    return value;
}

void LogRefusal(const std::string& file, const std::string& why) {
    CServer::LogRepeatedFailure("CEmailBaseFunktion",
                                CLogFile::TextLine(("No new mailbox index made: " + why).c_str(), file.c_str()));
}

void LogTop(const std::string& file) {
    LogRefusal(file, "%s has reached the highest UIDVALIDITY, 4294967295. If no mailbox ever had one that high "
                     "(a clock set far ahead, a damaged file), write the current time in seconds (date +%%s) into it.");
}

bool Holds(const Reservation& held, const std::string& file, uint64_t value) {
    return held.file == file && value <= held.end && held.stamp && platform::StampOf(file) == held.stamp;
}

// Reserves in `file` from above what it holds; false (logged) when no value is left to give.
bool Reserve(Reservation& held, const std::string& file) {
    // Every process that makes indexes in this store reserves under the
    // lock: the stretches never overlap. Without it (its file refused and
    // reported) the reservation is made all the same.
    platform::NamedMutex lock(MailUidValidity::kLockName);
    platform::NamedMutexLock hold(lock);
    const std::optional<uint64_t> recorded = Recorded(file);
    if (!recorded) {
        LogRefusal(file, "%s holds no UIDVALIDITY. Write a number above every mailbox's UIDVALIDITY into it (the "
                         "current time in seconds, date +%%s, if the clock was never set ahead).");
        return false;
    }
    if (*recorded >= kTop) {
        LogTop(file);
        return false;
    }
    held.last = std::max(held.last, static_cast<uint32_t>(*recorded));
    const uint64_t end = std::min(std::max(Now(), uint64_t{held.last} + 1) + MailUidValidity::kReserveSeconds, kTop);
    uint32_t error = 0;
    if (!platform::ReplaceFileContents(file, std::to_string(end) + "\r\n", error)) {
        // The values go on from memory: this process still never gives one twice.
        CServer::LogRepeatedFailure("CEmailBaseFunktion", CLogFile::TextLine("Error writing %s:", file.c_str()));
        held.file.clear();
        return true;
    }
    held.file = file;
    held.end = end;
    held.stamp = platform::StampOf(file);
    return true;
}

} // namespace

std::optional<uint32_t> MailUidValidity::Next() {
    Reservation& held = Held();
    std::lock_guard<std::mutex> hold(held.mutex);
    const std::string file = StoreFile();
    uint64_t next = std::max(Now(), uint64_t{held.last} + 1);
    if (!file.empty() && !Holds(held, file, next)) {
        if (!Reserve(held, file)) return std::nullopt;
        next = std::max(Now(), uint64_t{held.last} + 1);
    }
    if (next > kTop) {
        LogTop(file);
        return std::nullopt;
    }
    held.last = static_cast<uint32_t>(next);
    return held.last;
}

void MailUidValidity::ReserveAhead() {
    Reservation& held = Held();
    std::lock_guard<std::mutex> hold(held.mutex);
    const std::string file = StoreFile();
    // No store yet: the first index made reserves.
    if (file.empty() || !platform::FileExists(MailBaseDirPath())) return;
    const uint64_t next = std::max(Now(), uint64_t{held.last} + 1);
    if (!Holds(held, file, next + kReserveSeconds / 2)) Reserve(held, file);
}
