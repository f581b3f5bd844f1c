/*
 * Maps errno values and resolver results to Winsock numbers through two switches. The resolver's
 * switch hands system failures on to the errno one, and both have a default, so an unknown failure
 * still gives an error number and only 0 is meant as success. Several Linux values may share one
 * Winsock number, so the mapping can't be reversed.
 */
#include "platform/SocketErrors.h"

#include "platform/WinsockConstants.h"

#include <cerrno>
#include <netdb.h>

namespace platform {

int32_t WinsockErrorFromErrno(int err) {
    switch (err) {
    case 0: return 0;
    case EINTR: return win::WSAEINTR;
    case EACCES:
    case EPERM: return win::WSAEACCES;
    case EFAULT: return win::WSAEFAULT;
    case EINVAL: return win::WSAEINVAL;
    case EMFILE:
    case ENFILE: return win::WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two values differ; equal ones would be a duplicate case label.
    case EAGAIN:
#endif
    case EWOULDBLOCK:
    // A non-blocking connect that has begun gives EINPROGRESS on Linux, where Winsock reports
    // WSAEWOULDBLOCK.
    case EINPROGRESS: return win::WSAEWOULDBLOCK;
    case EALREADY: return win::WSAEALREADY;
    case EBADF:
    case ENOTSOCK: return win::WSAENOTSOCK;
    case EDESTADDRREQ: return win::WSAEDESTADDRREQ;
    case EMSGSIZE: return win::WSAEMSGSIZE;
    case EPROTOTYPE: return win::WSAEPROTOTYPE;
    case ENOPROTOOPT: return win::WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return win::WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return win::WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return win::WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return win::WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return win::WSAEAFNOSUPPORT;
    case EADDRINUSE: return win::WSAEADDRINUSE;
    case EADDRNOTAVAIL: return win::WSAEADDRNOTAVAIL;
    case ENETDOWN: return win::WSAENETDOWN;
    case ENETUNREACH:
    case ENONET: return win::WSAENETUNREACH;
    case ENETRESET: return win::WSAENETRESET;
    // accept() passes on failures of the half-open connection; Winsock calls them aborted.
    case EPROTO:
    case ECONNABORTED: return win::WSAECONNABORTED;
    case ECONNRESET:
    // EPIPE comes from sending on a connection that can no longer be written to; it is reported
    // like a reset.
    case EPIPE: return win::WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return win::WSAENOBUFS;
    case EISCONN: return win::WSAEISCONN;
    case ENOTCONN: return win::WSAENOTCONN;
    case ESHUTDOWN: return win::WSAESHUTDOWN;
    case ETIMEDOUT: return win::WSAETIMEDOUT;
    case ECONNREFUSED: return win::WSAECONNREFUSED;
    case ENAMETOOLONG: return win::WSAENAMETOOLONG;
    case EHOSTDOWN: return win::WSAEHOSTDOWN;
    case EHOSTUNREACH: return win::WSAEHOSTUNREACH;
    default: return win::WSAEINVAL;
    }
}

// Call it straight after the failed call, before anything else can change errno.
int32_t LastWinsockError() { return WinsockErrorFromErrno(errno); }

int32_t WinsockErrorFromResolver(int eaiCode, int err) {
    switch (eaiCode) {
    case 0: return 0;
    case EAI_NONAME: return win::WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return win::WSATRY_AGAIN;
    case EAI_FAIL: return win::WSANO_RECOVERY;
#ifdef EAI_NODATA
    // Guarded because not every netdb.h defines this code; the same goes for the one below.
    case EAI_NODATA: return win::WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return win::WSANO_DATA;
#endif
    case EAI_MEMORY: return win::WSAENOBUFS;
    case EAI_FAMILY: return win::WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return win::WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return win::WSATYPE_NOT_FOUND;
    case EAI_BADFLAGS: return win::WSAEINVAL;
    case EAI_OVERFLOW: return win::WSAEFAULT;
    // The real reason is in errno. If that is 0, passing it on would turn the failure into
    // success, so a general failure is answered instead.
    case EAI_SYSTEM: return err == 0 ? win::WSANO_RECOVERY : WinsockErrorFromErrno(err);
    default: return win::WSANO_RECOVERY;
    }
}

// EINPROGRESS is left out although it translates to WSAEWOULDBLOCK: a connect under way is to be
// waited for, not called again. EINTR counts here although it has its own Winsock number.
bool WouldBlock(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EINTR; }

} // namespace platform
