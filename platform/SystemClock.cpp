/*
 * Sends a requested time to one of two places, chosen from the environment on each call: the
 * real-time clock, or a file that gains one line per request. Both ways turn a failing errno into
 * a Windows error number and answer 0 on success.
 */
#include "platform/SystemClock.h"

#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace platform {

namespace {

const char kRecordPrefix[] = "record:";

uint32_t RecordSetting(const std::string& path, int64_t unixSeconds) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!file) return WinErrorFromErrno(errno, path);
    std::string line = std::to_string(unixSeconds) + "\n";
    // One write with O_APPEND: lines of concurrent settings never interleave.
    if (::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return WinErrorFromErrno(errno ? errno : EIO, path);
    return 0;
}

} // namespace

uint32_t SetSystemClock(int64_t unixSeconds) {
    const char* choice = std::getenv("IXTA_SYSTEM_CLOCK");
    std::string text = choice ? choice : "";
    // `sizeof` counts the closing zero byte, so 8 - 1 = 7 characters are compared and cut off:
    // "record:/tmp/t" leaves "/tmp/t".
    if (text.compare(0, sizeof kRecordPrefix - 1, kRecordPrefix) == 0)
        return RecordSetting(text.substr(sizeof kRecordPrefix - 1), unixSeconds);
    timespec value{};
    value.tv_sec = static_cast<time_t>(unixSeconds);
    if (::clock_settime(CLOCK_REALTIME, &value) != 0) return WinErrorFromErrno(errno);
    return 0;
}

} // namespace platform
