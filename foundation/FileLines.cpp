/*
 * Reads one line at a time and hands it to the callback before reading the next.
 */
#include "foundation/FileLines.h"

#include "foundation/CStdFile.h"

bool ReadFileLines(const std::string& name, uint32_t maxLine, const std::function<void(const std::string&)>& line,
                   uint32_t* openError) {
    CStdFile file(name, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file.IsOpen()) {
        if (openError) *openError = file.GetLastError();
        return false;
    }
    std::string text;
    while (true) {
        file.ReadLine(text, maxLine);
        // An empty read at the end is no line of its own.
        if (text.empty() && !file.IsLineComplete() && file.IsEof()) break;
        line(text);
        // A last line without LF has been handed over by now; the end of the file stops the loop
        // only afterwards.
        if (file.IsEof()) break;
    }
    return true;
}
