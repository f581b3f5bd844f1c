/*
 * Checks how system and resolver errors become Winsock numbers, how IPv4 addresses and host names
 * are read and looked up, and how the socket helpers behave on real socket pairs. The translations
 * and address texts are tables run row by row, each row naming itself when it fails. The look-ups
 * use only the loopback address and its name, and the socket tests make both ends themselves.
 */
#include "platform/HostNames.h"
#include "platform/SocketErrors.h"
#include "platform/SocketSupport.h"
#include "platform/WinsockConstants.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform;

TEST(SocketErrors, ErrnoValuesBecomeWinsockNumbers) {
    struct Case {
        int err;
        int32_t code;
    };
    // Several errno values share one Winsock number: EINPROGRESS counts as would-block, as Winsock
    // reports a non-blocking connect under way, EPIPE as a reset connection, and EBADF as not a
    // socket.
    const Case cases[] = {
        {0, 0},
        {EWOULDBLOCK, win::WSAEWOULDBLOCK},
        {EAGAIN, win::WSAEWOULDBLOCK},
        {EINPROGRESS, win::WSAEWOULDBLOCK},
        {EACCES, win::WSAEACCES},
        {EPERM, win::WSAEACCES},
        {EADDRINUSE, win::WSAEADDRINUSE},
        {EADDRNOTAVAIL, win::WSAEADDRNOTAVAIL},
        {ECONNABORTED, win::WSAECONNABORTED},
        {ECONNRESET, win::WSAECONNRESET},
        {EPIPE, win::WSAECONNRESET},
        {ENOTCONN, win::WSAENOTCONN},
        {ETIMEDOUT, win::WSAETIMEDOUT},
        {ECONNREFUSED, win::WSAECONNREFUSED},
        {EHOSTUNREACH, win::WSAEHOSTUNREACH},
        {ENETUNREACH, win::WSAENETUNREACH},
        {EMSGSIZE, win::WSAEMSGSIZE},
        {EINVAL, win::WSAEINVAL},
        {EBADF, win::WSAENOTSOCK},
        {ENOTSOCK, win::WSAENOTSOCK},
        {EMFILE, win::WSAEMFILE},
        {ENOBUFS, win::WSAENOBUFS},
        {EISCONN, win::WSAEISCONN},
        {EALREADY, win::WSAEALREADY},
        {EAFNOSUPPORT, win::WSAEAFNOSUPPORT},
    };
    for (const Case& c : cases) EXPECT_EQ(WinsockErrorFromErrno(c.err), c.code) << "errno " << c.err;

    // LastWinsockError takes its value from errno, so no other call may come between these two
    // lines.
    errno = ECONNREFUSED;
    EXPECT_EQ(LastWinsockError(), 10061);
}

TEST(SocketErrors, ResolverResultsBecomeWinsockNumbers) {
    struct Case {
        int eai;
        int err;
        int32_t code;
    };
    // The errno column counts only beside EAI_SYSTEM: ECONNREFUSED there gives 10061, while an
    // errno of 0 falls back to the number for EAI_FAIL. EAI_NODATA is guarded because not every C
    // library defines it.
    const Case cases[] = {
        {0, 0, 0},
        {EAI_NONAME, 0, 11001},
        {EAI_AGAIN, 0, 11002},
        {EAI_FAIL, 0, 11003},
#ifdef EAI_NODATA
        {EAI_NODATA, 0, 11004},
#endif
        {EAI_MEMORY, 0, win::WSAENOBUFS},
        {EAI_SYSTEM, ECONNREFUSED, 10061},
        {EAI_SYSTEM, 0, 11003},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WinsockErrorFromResolver(c.eai, c.err), c.code) << "EAI " << c.eai << " errno " << c.err;
}

TEST(HostNames, DottedTextsAreReadLikeInetAddr) {
    struct Case {
        const char* text;
        bool accepted;
        const char* dotted;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},   {"127.1", true, "127.0.0.1"},
        {"0x7f.0.0.1", true, "127.0.0.1"},  {"255.255.255.255", true, "255.255.255.255"},
        {"0.0.0.0", true, "0.0.0.0"},       {"1.2.3.256", false, ""},
        {"localhost", false, ""},           {"", false, ""},
    };
    for (const Case& c : cases) {
        auto address = ParseIPv4(c.text);
        ASSERT_EQ(address.has_value(), c.accepted) << c.text;
        if (address) {
            EXPECT_EQ(FormatIPv4(*address), c.dotted) << c.text;
        }
    }
}

TEST(HostNames, LoopbackNameAndAddressLookUpEachOther) {
    uint32_t address = 0;
    ASSERT_EQ(LookUpIPv4("localhost", address), 0);
    // Addresses are held in network byte order, as htonl gives them.
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));

    std::string name;
    // Which name comes back depends on the machine's own set-up, so only an empty one is wrong.
    ASSERT_EQ(LookUpHostName(htonl(INADDR_LOOPBACK), name), 0);
    EXPECT_FALSE(name.empty());
}

TEST(SocketSupport, ABrokenConnectionIsASendErrorNotASignal) {
    // Must come before the write: by default SIGPIPE would end the whole test program.
    IgnoreBrokenPipeSignal();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    // Cleared so that the EPIPE below can only come from the write.
    errno = 0;
    EXPECT_EQ(write(pair[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
}

TEST(SocketSupport, PollReportsOnlyWhatIsThere) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Starts at a value no quiet poll gives, so the 0 below shows that it was written.
    short revents = -1;
    EXPECT_EQ(PollOne(pair[0], POLLIN, 0, revents), 0);
    EXPECT_EQ(revents, 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    // The byte is already waiting, so this returns at once, whatever the time allowed.
    EXPECT_EQ(PollOne(pair[0], POLLIN, 1000000, revents), 1);
    EXPECT_TRUE(revents & POLLIN);
    close(pair[0]);
    close(pair[1]);
}
