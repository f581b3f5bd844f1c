#pragma once
// Reads a stored message file line by line: each line without its line end
// (LF, or CR LF), with its length in the file line end included, so that a
// reader can tell the byte offset of every line. Lines are never split.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class MessageFile;

// Longest line text handed on; the rest of a longer line is counted only.
inline constexpr size_t kMaxMessageLineText = 1024 * 1024;

using MessageLineReader = std::function<bool(std::string_view line, uint64_t rawLength)>;

// Calls `onLine` for each line of the file from byte `begin` up to byte
// `end`, until it answers false. False when the file can't be opened or read.
bool ReadMessageLines(const std::string& path, const MessageLineReader& onLine, uint64_t begin = 0,
                      uint64_t end = UINT64_MAX);
// The same on a file already open.
bool ReadMessageLines(const MessageFile& file, const MessageLineReader& onLine, uint64_t begin = 0,
                      uint64_t end = UINT64_MAX);
