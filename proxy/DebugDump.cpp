/*
 * Writes bytes as readable hex dumps and finds a free numbered file to hold them. The next number
 * comes from the names already in the folder, and creating the file settles whether that number is
 * really free. DumpData only formats text and doesn't depend on the file functions.
 */
#include "proxy/DebugDump.h"

#include "foundation/CStdFile.h"
#include "platform/FolderSearch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kBytesPerLine = 16;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Number 7 gives "Deb_0007.txt"; an empty folder gives the bare name, relative to the working
// folder.
std::string DumpName(const std::string& folder, int number) {
    char name[32];
    std::snprintf(name, sizeof name, "Deb_%04i.txt", number);
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

// CREATE_NEW fails on an existing file, so no dump is overwritten and two writers can't get the
// same one. Others may read it while it grows.
bool CreateNew(CStdFile& file, const std::string& folder, int number) {
    file.OpenFile(DumpName(folder, number), win::CREATE_NEW, win::GENERIC_WRITE, win::FILE_SHARE_READ);
    return file.IsOpen();
}

} // namespace

std::vector<platform::FolderEntry> ListDebugDumps(const std::string& folder, bool details) {
    std::vector<platform::FolderEntry> entries;
    platform::SearchFolder(folder.empty() ? std::string(".") : folder, "Deb_*.*", entries, details);
    return entries;
}

// Reads the digits behind the four characters of "Deb_": "Deb_0042.txt" gives 42, a name without
// digits there gives 0.
long DebugDumpNumber(const std::string& name) {
    return name.size() > 4 ? std::strtol(name.c_str() + 4, nullptr, 10) : 0;
}

// An empty list gives 1. Once the last number is taken the result lies one above it, which makes
// OpenDebugLog skip its first loop.
int NextDebugDumpNumber(const std::vector<platform::FolderEntry>& dumps) {
    long highest = 0;
    for (const auto& entry : dumps) highest = std::max(highest, DebugDumpNumber(entry.name));
    return highest >= kLastDebugDump ? kLastDebugDump + 1 : static_cast<int>(highest) + 1;
}

int NextDebugDumpNumber(const std::string& folder) { return NextDebugDumpNumber(ListDebugDumps(folder, false)); }

std::string OpenDebugLog(CStdFile& file, const std::string& folder, int next) {
    // Moves on when a number was taken after the folder was listed.
    for (int number = next; number <= kLastDebugDump; ++number)
        if (CreateNew(file, folder, number)) return DumpName({}, number);
    // Above the highest dump all numbers are taken: the gaps below serve.
    for (int number = kFirstDebugDump; number < next && number <= kLastDebugDump; ++number)
        if (CreateNew(file, folder, number)) return DumpName({}, number);
    return {};
}

bool OpenDebugLog(CStdFile& file, const std::string& folder) {
    return !OpenDebugLog(file, folder, NextDebugDumpNumber(folder)).empty();
}

std::string DumpData(const char* data, uint32_t length) {
    std::string out = std::to_string(length) + " Bytes\r\n";
    for (uint32_t start = 0; start < length; start += kBytesPerLine) {
        const uint32_t count = length - start < kBytesPerLine ? length - start : kBytesPerLine;
        for (uint32_t i = 0; i < count; ++i) {
            // Unsigned, because a negative char would index outside the digit table.
            const auto byte = static_cast<unsigned char>(data[start + i]);
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
            out += ' ';
        }
        // Fills up to column 51 so the text part lines up: 5 bytes take 15 columns and get 36
        // blanks, 16 bytes take 48 and get 3.
        out.append((kBytesPerLine + 1 - count) * 3, ' ');
        for (uint32_t i = 0; i < count; ++i) {
            const char byte = data[start + i];
            out += byte == '\r' ? '\xAE' : byte == '\n' ? '\xB6' : byte;
        }
        out += "\r\n";
    }
    return out;
}
