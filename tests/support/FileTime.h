#pragma once
// Sets a file's modification time to a given second, so that tests about
// time-based reloading need not sleep.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

inline bool SetModificationTime(const std::string& path, int64_t seconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}
