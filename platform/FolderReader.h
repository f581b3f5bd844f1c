#pragma once
// A folder read a part at a time: a listing of a large folder (tens of
// thousands of messages) is one long step when read whole, so callers that
// give their worker back between steps take it in parts of a few hundred
// entries. Entries added or removed while the folder is read may or may
// not be seen, as with any reading of a folder.
#include "platform/FolderSearch.h"

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class FolderReader {
public:
    // Opens `folder`; its entries whose names match `pattern` (as
    // SearchFolder matches) are read by Next.
    FolderReader(const std::string& folder, std::string pattern);

    // False when the folder could not be opened.
    bool IsOpen() const { return dir_ != nullptr; }
    // Appends at most `most` further matching entries (never "." or "..");
    // sizes and times are looked up only with `details`. True once the
    // folder has been read to its end.
    bool Next(size_t most, std::vector<FolderEntry>& entries, bool details = true);

private:
    struct Closer {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, Closer> dir_;
    std::string pattern_;
    bool ended_ = false;
};

} // namespace platform
