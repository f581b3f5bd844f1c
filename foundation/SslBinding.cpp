#include "foundation/SslBinding.h"

std::atomic<bool> g_SslAvailable{false};
std::atomic<bool> g_SslLoaderDone{false};

void ReleaseSslLibraries() { g_SslLoaderDone.store(false, std::memory_order_release); }
