#pragma once
// The entries of a folder for LIST and NLST, read a part at a time: a folder
// of tens of thousands of files costs a look at each, so a session lists it
// in slices and gives its worker back between them. Hidden entries (a
// leading '.') and what is neither a regular file nor a folder are left out.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FtpFolderListing {
public:
    struct Entry {
        std::string name;
        bool folder = false;
        uint64_t size = 0;
        int64_t modified = 0;
    };

    static constexpr size_t kSliceEntries = 256;

    // Opens the folder `path`; with `showParent` its ".." comes first.
    FtpFolderListing(std::string path, bool showParent);

    bool IsOpen() const { return folder_ != nullptr; }
    // Appends the next entries, at most `most` or what the SliceBudget allows;
    // true once the folder has been read to its end.
    bool Next(std::vector<Entry>& entries, size_t most = kSliceEntries);

    // The entry named `name` of the file or folder at `path`; false when it
    // is gone or is neither.
    static bool Describe(const std::string& path, const std::string& name, Entry& entry);

private:
    struct Closer {
        void operator()(DIR* folder) const { closedir(folder); }
    };
    std::string path_;
    std::unique_ptr<DIR, Closer> folder_;
    bool showParent_;
    bool ended_ = false;
};
