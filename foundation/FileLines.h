#pragma once
// Line-by-line reading of small text files (message pages, access, user and
// pattern files). Lines end at LF; CR bytes are dropped; a line
// longer than the limit is handed over in pieces.
#include <cstdint>
#include <functional>
#include <string>

// Opens an existing file for reading (double quotes in the name are ignored)
// and calls `line` for each line; false when the file cannot be opened, with
// the Windows error of the open in `openError` when given.
bool ReadFileLines(const std::string& name, uint32_t maxLine, const std::function<void(const std::string&)>& line,
                   uint32_t* openError = nullptr);
