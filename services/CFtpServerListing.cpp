// Directory listings and the address lists of PORT and PassivePorts.
#include "services/CFtpServer.h"

#include "platform/PathLookup.h"
#include "server/EnglishDates.h"
#include "server/ServerClock.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Half a year: older and newer times show their year instead of the time of day.
constexpr int64_t kRecentSeconds = 15768000;
// Link count, owner and group as fixed text for the long listings; no real ownership is looked up.
const char* const kOwner = "   1 ftp      ftp  ";

// A time within 15768000 seconds of now, on either side, prints as month, day and HH:MM; any other
// prints its year. The year form has two spaces before the number, so a four-digit year fills the
// same width as HH:MM and the names after it stay aligned.
std::string ListingTime(int64_t time, int64_t now) {
    const std::tm local = LocalTimeOf(time);
    // The month picks a name below, so a value outside 0 to 11 gets a fixed filler instead.
    if (local.tm_mon < 0 || local.tm_mon > 11) return "       00:00 ";
    char text[32];
    if (std::llabs(now - time) < kRecentSeconds)
        std::snprintf(text, sizeof text, " %s %02d %02d:%02d ", EnglishMonthName(local.tm_mon), local.tm_mday, local.tm_hour,
                      local.tm_min);
    else
        std::snprintf(text, sizeof text, " %s %02d  %d ", EnglishMonthName(local.tm_mon), local.tm_mday,
                      local.tm_year + 1900);
    return text;
}

// Reads one decimal number from pos up to stop and moves pos past it. A stop of '\0' marks the
// last number, which must run to the end of the text.
bool ReadByte(const std::string& text, size_t& pos, char stop, unsigned& value) {
    const size_t end = text.find(stop, pos);
    const std::string digits = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // The limit of three digits keeps atoi from overflowing; signs and blanks are refused as well.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = static_cast<unsigned>(std::atoi(digits.c_str()));
    pos = end == std::string::npos ? text.size() : end + 1;
    // 256 to 999 get this far and fail here. A missing separator fails too, as does a NUL inside
    // the last number.
    return value <= 255 && (stop == '\0' ? end == std::string::npos : end != std::string::npos);
}

} // namespace

// Appends to entries without clearing them. A path naming a file yields one entry and sets
// singleFile.
bool CFtpServer::FindDirectoryEntries(const std::string& path, bool showParent, std::vector<DirectoryEntry>& entries,
                                      bool& singleFile) {
    singleFile = false;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        DirectoryEntry entry;
        const size_t slash = path.rfind('/');
        // The entry carries just the last component, so "/srv/a.txt" is listed as "a.txt".
        if (!FtpFolderListing::Describe(path, slash == std::string::npos ? path : path.substr(slash + 1), entry))
            return false;
        entries.push_back(entry);
        singleFile = true;
        return true;
    }
    // Devices, pipes and sockets are not listed.
    if (!S_ISDIR(st.st_mode)) return false;
    FtpFolderListing listing(path, showParent);
    if (!listing.IsOpen()) return false;
    // Next fills entries from within the condition, so the body stays empty.
    while (!listing.Next(entries, SIZE_MAX)) {
    }
    return true;
}

// One line per entry, ended by CRLF. The permissions are fixed text; just the leading d or -
// depends on the entry.
std::string CFtpServer::FormatLongListing(const std::vector<DirectoryEntry>& entries, int64_t now) {
    std::string listing;
    for (const DirectoryEntry& entry : entries) {
        char size[32];
        std::snprintf(size, sizeof size, "%15llu", static_cast<unsigned long long>(entry.size));
        listing += std::string(entry.folder ? "d" : "-") + "r-xr-xr-x" + kOwner + size +
                   ListingTime(entry.modified, now) + entry.name + "\r\n";
    }
    return listing;
}

std::string CFtpServer::FormatNameListing(const std::vector<DirectoryEntry>& entries) {
    std::string listing;
    for (const DirectoryEntry& entry : entries) listing += entry.name + "\r\n";
    return listing;
}

// Virtual folders are not on disk in the home folder, so they get lines of their own here, written
// as links with size 1 and the current time.
std::string CFtpServer::ListVirtualFolders(const FtpSessionState& record, int64_t now) {
    std::string listing;
    for (const std::string& item : record.virtualFolders) {
        std::string name, folder;
        // Malformed items are skipped, and so are those that point to the folder being shown or to
        // the home folder.
        if (!SplitAtEquals(item, name, folder) || folder == record.baseFolder || folder == record.homeFolder) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%15lu", 1UL);
        const std::tm local = LocalTimeOf(now);
        char time[32];
        std::snprintf(time, sizeof time, " %s %02d %02d:%02d ", EnglishMonthName(local.tm_mon), local.tm_mday,
                      local.tm_hour, local.tm_min);
        listing += std::string("lrwxr-xr-x") + kOwner + size + time + name + " -> " + folder + "\r\n";
    }
    return listing;
}

bool CFtpServer::ParsePortArgument(const std::string& argument, std::string& address, uint16_t& port) {
    address.clear();
    port = 0;
    size_t pos = argument.find_first_of("0123456789");
    if (pos == std::string::npos) return false;
    unsigned bytes[6] = {};
    for (int i = 0; i < 6; ++i)
        if (!ReadByte(argument, pos, i < 5 ? ',' : '\0', bytes[i])) return false;
    address = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
              std::to_string(bytes[3]);
    port = static_cast<uint16_t>(bytes[4] * 256 + bytes[5]);
    return address != "0.0.0.0" && port != 0;
}

// Expands a list such as "5000-5002,6000" to 5000, 5001, 5002, 6000. Order and duplicates are
// kept, and PassiveCommand tries the ports in that order. An empty list gives no ports.
std::vector<uint16_t> CFtpServer::ParsePassivePorts(const std::string& list) {
    std::vector<uint16_t> ports;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        start = end + 1;
        const size_t dash = item.find('-');
        const long first = std::atol(item.c_str());
        const long last = dash == std::string::npos ? first : std::atol(item.c_str() + dash + 1);
        // Clamping to 1 through 65535 drops text that atol reads as 0, and a reversed range runs
        // zero times. The counter is a long because a 16-bit one would wrap after 65535 and never
        // end the loop.
        for (long port = std::max(first, 1L); port <= std::min(last, 65535L); ++port)
            ports.push_back(static_cast<uint16_t>(port));
    }
    return ports;
}
