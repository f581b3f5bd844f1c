#pragma once
// Finding a program by its bare name, as a shell would, for the places where
// a configuration or a page names "python3" rather than "/usr/bin/python3".
#include <optional>
#include <string>

namespace platform {

// The first executable regular file `name` in the folders of PATH (empty
// entries, which would mean the current folder, are skipped). Nothing for a
// name that holds a '/' or for one that is found nowhere.
std::optional<std::string> FindProgramOnPath(const std::string& name);

} // namespace platform
