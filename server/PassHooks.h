#pragma once
// Work that belongs to every pass of the daemon but to a library above the
// server core: the mail store's locks, made before the services of a pass
// and let go after they are gone. The daemon program registers the hooks at
// start; CIxtad runs them around each pass.
#include <functional>

class PassHooks {
public:
    static void Register(std::function<void()> begin, std::function<void()> end);
    // Every begin hook in registration order.
    static void BeginPass();
    // Every end hook in reverse order.
    static void EndPass();
};
