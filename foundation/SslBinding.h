#pragma once
// Process-wide state of the run-time TLS binding. TLS is ready for sockets
// when the loader has finished and the libraries are available.
#include <atomic>
#include <cstdint>
#include <string>

// False once a load has failed; never true again in the same process, so
// services made after a failed load serve their ports without TLS.
extern std::atomic<bool> g_SslAvailable;
// True once the loader has finished, with or without success.
extern std::atomic<bool> g_SslLoaderDone;

inline bool IsSslReady() {
    return g_SslLoaderDone.load(std::memory_order_acquire) && g_SslAvailable.load(std::memory_order_acquire);
}

// Thread procedure: loads the TLS libraries, binds their entry points and
// builds the contexts, with the working folder as the base of "Dll" and
// "certs"; then sets g_SslLoaderDone and *done to 1, whatever happened.
void LoadSslLibraries(std::atomic<uint8_t>* done);

// The loader's work with an explicit base folder: 0 on success, otherwise
// the failure number (also written to the debugger output). Clears
// g_SslAvailable on failure and sets g_SslLoaderDone in every case.
int LoadSslLibrariesFrom(const std::string& folder);

// Why the last load failed: its failure number and the reason (the file and
// the library's own words); empty after a load that succeeded.
std::string SslLoadFailureText();

// Releases the TLS contexts and libraries of the process (the last
// CStdSocket::Cleanup calls it) and marks the loader as not run.
void ReleaseSslLibraries();

// The server certificate of the machine's addresses, or of loopback, names
// `host` (a wildcard name counts for no host); false while TLS is not ready.
bool OwnCertificateNames(const std::string& host);

// The local address of the dial-up line; connections that reach it are served
// the dial-up certificate. "0.0.0.0" until the line's first connect.
void SetDialUpLocalAddress(const std::string& address);
std::string GetDialUpLocalAddress();
