#include "proxy/DebugDump.h"

#include "foundation/CStdFile.h"
#include "platform/FolderSearch.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kBytesPerLine = 16;
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::string DumpName(const std::string& folder, int number) {
    char name[32];
    std::snprintf(name, sizeof name, "Deb_%04i.txt", number);
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

bool CreateNew(CStdFile& file, const std::string& folder, int number) {
    file.OpenFile(DumpName(folder, number), win::CREATE_NEW, win::GENERIC_WRITE, win::FILE_SHARE_READ);
    return file.IsOpen();
}

} // namespace

int NextDebugDumpNumber(const std::string& folder) {
    std::vector<platform::FolderEntry> entries;
    platform::SearchFolder(folder.empty() ? std::string(".") : folder, "Deb_*.*", entries, false);
    long highest = 0;
    for (const auto& entry : entries) {
        const long number = std::strtol(entry.name.c_str() + 4, nullptr, 10);
        if (number > highest) highest = number;
    }
    return highest >= kLastDebugDump ? kLastDebugDump + 1 : static_cast<int>(highest) + 1;
}

bool OpenDebugLog(CStdFile& file, const std::string& folder) {
    const int next = NextDebugDumpNumber(folder);
    for (int number = next; number <= kLastDebugDump; ++number)
        if (CreateNew(file, folder, number)) return true;
    // Above the highest dump all numbers are taken: the gaps below serve.
    for (int number = kFirstDebugDump; number < next && number <= kLastDebugDump; ++number)
        if (CreateNew(file, folder, number)) return true;
    return false;
}

std::string DumpData(const char* data, uint32_t length) {
    std::string out = std::to_string(length) + " Bytes\r\n";
    for (uint32_t start = 0; start < length; start += kBytesPerLine) {
        const uint32_t count = length - start < kBytesPerLine ? length - start : kBytesPerLine;
        for (uint32_t i = 0; i < count; ++i) {
            const auto byte = static_cast<unsigned char>(data[start + i]);
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xF];
            out += ' ';
        }
        out.append((kBytesPerLine + 1 - count) * 3, ' ');
        for (uint32_t i = 0; i < count; ++i) {
            const char byte = data[start + i];
            out += byte == '\r' ? '\xAE' : byte == '\n' ? '\xB6' : byte;
        }
        out += "\r\n";
    }
    return out;
}
