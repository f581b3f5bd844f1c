#pragma once
// The dump files of the diagnostic relay: "Deb_NNNN.txt" in the working
// folder, one per connection, each relayed piece as a block of hex and text
// lines, 16 bytes a line.
#include "platform/FolderSearch.h"

#include <cstdint>
#include <string>
#include <vector>

class CStdFile;

// Lowest and highest dump number.
constexpr int kFirstDebugDump = 1;
constexpr int kLastDebugDump = 9998;

// The entries named "Deb_*.*" in `folder` ("" is the working folder), with
// sizes and times when `details`.
std::vector<platform::FolderEntry> ListDebugDumps(const std::string& folder, bool details);

// The number of a dump's name: the decimal value after its first four
// characters, 0 when there is none.
long DebugDumpNumber(const std::string& name);

// The dump number to try first: one above the highest number among the
// dumps, at least 1.
int NextDebugDumpNumber(const std::vector<platform::FolderEntry>& dumps);
int NextDebugDumpNumber(const std::string& folder = {});

// Creates a new dump file in `folder`, never replacing one: numbers from
// `next` up to 9998, then the free ones below it. The new file's name, or
// empty when none can be created.
std::string OpenDebugLog(CStdFile& file, const std::string& folder, int next);
bool OpenDebugLog(CStdFile& file, const std::string& folder = {});

// "%i Bytes\r\n" and the lines of one piece: per byte two upper-case hex
// digits and a blank, padding to column 51, then the bytes themselves with
// CR shown as 0xAE and LF as 0xB6.
std::string DumpData(const char* data, uint32_t length);
