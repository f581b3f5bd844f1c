#pragma once
// "Ixta.ini" of one program folder, read and changed from the command line
// through the daemon's own store, under the lock that the daemon and the
// administration pages take for it. Each operation answers an empty text on
// success, else what went wrong.
#include <string>

class IniFileTool {
public:
    explicit IniFileTool(const std::string& folder);

    // The file's text as the daemon reads it (deciphered).
    std::string Dump(std::string& text) const;
    // Saves the file as the store does (enciphered). Refuses a section the
    // daemon does not know, and a key it does not know in a section whose
    // keys it knows completely.
    std::string Set(const std::string& section, const std::string& key, const std::string& value) const;

private:
    std::string Read(std::string& text) const;

    std::string path_;
};
