#include "mail/MailUidValidity.h"

#include "foundation/CLogFile.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"
#include "server/MailStoreNames.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>

namespace {

// The value the file holds; 0 when it is missing or holds no number.
uint32_t Recorded(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return 0;
    const unsigned long long value = std::strtoull(line.c_str(), nullptr, 10);
    return static_cast<uint32_t>(std::min<unsigned long long>(value, std::numeric_limits<uint32_t>::max()));
}

} // namespace

uint32_t MailUidValidity::Next() {
    static std::mutex lock;
    // The last value given in this process: a file that could not be
    // written or read still never hands out one twice here.
    static uint32_t last = 0;
    std::lock_guard<std::mutex> hold(lock);
    const std::string base = MailBaseDirPath();
    const std::string file = base.empty() ? std::string() : base + "/" + kFileName;
    if (!file.empty()) last = std::max(last, Recorded(file));
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(platform::WallSeconds(), 1));
    const uint64_t next = std::min<uint64_t>(std::max<uint64_t>(now, uint64_t{last} + 1),
                                             std::numeric_limits<uint32_t>::max());
    last = static_cast<uint32_t>(next);
    uint32_t error = 0;
    if (!file.empty() && !platform::ReplaceFileContents(file, std::to_string(last) + "\r\n", error))
        g_LogFile.AddLineText("Server.log", "Error writing %s:", file.c_str());
    return last;
}
