#pragma once
// Where the library finds its files, and its one configuration handle.
//
// Templates ("admin/<page>.htm"), the access files of the page folders and
// the log folder lie below the folder of the host program, the daemon, whose
// working folder it also is; "Ixta.ini" is read relative to the working
// folder. Tests move the folder.
#include "foundation/CConfig.h"

#include <string>

// The daemon's program folder, without a trailing '/'.
std::string AdminHome();
void SetAdminHome(const std::string& folder);

// A path as the settings, a page or an access file name it, below
// AdminHome(): relative paths are taken from there, absolute ones as they
// are ("\" becomes "/", quotes vanish, the name in the file system's
// characters as platform::SettingPath gives it).
std::string AdminPath(const std::string& path);
// Whether AdminPath(path) is a folder.
bool AdminFolderExists(const std::string& path);

// The library's handle on its own cache of "Ixta.ini".
extern CConfig g_AdminConfig;

