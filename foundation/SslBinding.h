#pragma once
// Process-wide state of the run-time TLS binding. TLS is ready for sockets
// when the loader has finished and the libraries are available.
#include <atomic>

// False once TLS cannot be offered in this process. This build binds no TLS
// library, so it starts false and sockets stay plain.
extern std::atomic<bool> g_SslAvailable;
// True once the loader has finished, with or without success.
extern std::atomic<bool> g_SslLoaderDone;

inline bool IsSslReady() {
    return g_SslLoaderDone.load(std::memory_order_acquire) && g_SslAvailable.load(std::memory_order_acquire);
}

// Releases the TLS contexts and libraries of the process (the last
// CStdSocket::Cleanup calls it) and marks the loader as not run.
void ReleaseSslLibraries();
