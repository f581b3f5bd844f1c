#pragma once
// "Ixta.ini" of one program folder, read and changed from the command line
// through the daemon's own store, under the lock that the daemon and the
// administration pages take for it. Each operation answers an empty text on
// success, else what went wrong.
#include "foundation/ConfigLineCache.h"

#include <string>
#include <vector>

class IniFileTool {
public:
    explicit IniFileTool(const std::string& folder);

    // The file's text as the daemon reads it (deciphered); `notes` name the
    // lines whose value holds a control byte, a save of an older version
    // (whose cut could not be told) and each section named twice. Of a
    // damaged or cut file, `text` holds the lines before the damage, which
    // still read, and the answer says where the damage begins.
    std::string Dump(std::string& text, std::vector<std::string>& notes) const;
    // Saves the file as the store does (enciphered). Refuses a control byte,
    // a name the file could not keep (with '=', '[' or ']', or beginning with
    // ';' or '#'), a section the daemon does not know, a key it does not
    // know in a section whose keys it knows completely, a value the
    // administration pages refuse for that key, and for a switch any value
    // but 1 and 0. Leaves DNS off, as the pages do, while no upstream DNS
    // server is set, and says so in `notes`. A file that does not read
    // whole is not saved over.
    std::string Set(const std::string& section, const std::string& key, const std::string& value,
                    std::vector<std::string>& notes) const;

private:
    // The file's text, read under the lock the caller holds; of a damaged
    // file the lines before the damage.
    std::string ReadHeld(std::string& text, std::vector<std::string>* notes) const;
    std::vector<std::string> Notes(const StoredConfigText& stored) const;

    std::string path_;
};
