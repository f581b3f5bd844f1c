#pragma once
// The dump files of the diagnostic relay: "Deb_NNNN.txt" in the working
// folder, one per connection, each relayed piece as a block of hex and text
// lines, 16 bytes a line.
#include <cstdint>
#include <string>

class CStdFile;

// Lowest and highest dump number.
constexpr int kFirstDebugDump = 1;
constexpr int kLastDebugDump = 9998;

// The dump number to try first in `folder` ("" is the working folder): one
// above the highest number among the names "Deb_*.*", at least 1.
int NextDebugDumpNumber(const std::string& folder = {});

// Creates a new dump file, never replacing one: numbers from the next one up
// to 9998, then the free ones below it. False when none can be created.
bool OpenDebugLog(CStdFile& file, const std::string& folder = {});

// "%i Bytes\r\n" and the lines of one piece: per byte two upper-case hex
// digits and a blank, padding to column 51, then the bytes themselves with
// CR shown as 0xAE and LF as 0xB6.
std::string DumpData(const char* data, uint32_t length);
