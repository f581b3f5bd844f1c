/*
 * Holds at most one loaded library: opening another closes the one before, after which addresses
 * taken from it must no longer be used.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace platform {

bool SharedLibrary::Open(const std::string& path) {
    Close();
    const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror clears its message when read, so it is called once and copied.
        const char* why = dlerror();
        error_ = why ? why : "";
    }
    return handle_ != nullptr;
}

void* SharedLibrary::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

void SharedLibrary::Close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

} // namespace platform
