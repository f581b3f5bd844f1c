#pragma once
// Names of files, folders and programs as the settings hold them, turned
// into the names the file system knows them by.
//
// "Ixta.ini" is Latin-1: the pages post Latin-1 and `ixta-ini set` stores
// it, as older versions did. A file edited by hand in a UTF-8 editor holds
// UTF-8, and the file system's names are UTF-8. One rule reads both: a
// well-formed UTF-8 sequence stands for itself, every other byte above 0x7F
// is the Latin-1 letter it is. `ixta-ini dump` shows the file by the same
// rule, so what it shows is what the daemon opens.
#include <string>
#include <string_view>

namespace platform {

// A stored name or command line in the file system's UTF-8.
std::string FileSystemText(std::string_view stored);

// A stored path as the native path to open (NativePath of FileSystemText),
// a relative one taken from `folder` when one is given (else from the
// working folder). A file or folder that exists under the stored bytes
// alone, as earlier versions made it from a Latin-1 value, and not under
// the UTF-8 name, is still the one taken.
std::string SettingPath(std::string_view stored, const std::string& folder = {});

} // namespace platform
