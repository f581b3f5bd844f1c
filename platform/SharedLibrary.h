#pragma once
// A shared object loaded at run time. Its symbols stay its own (they are not
// offered to libraries loaded later) and are all bound at load time, so a
// missing one fails the load instead of a later call.
#include <string>

namespace platform {

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary() { Close(); }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // False when the file is missing or no loadable shared object. A name
    // without a folder is taken from the working folder, never from the
    // system's library folders.
    bool Open(const std::string& path);
    // The address of an exported symbol, or null.
    void* Symbol(const char* name) const;
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    // Why the last Open failed.
    const std::string& GetError() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

} // namespace platform
