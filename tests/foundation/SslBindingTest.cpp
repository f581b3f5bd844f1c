// The run-time TLS binding: loading, certificates by the address reached,
#include "support/Eventually.h"
#include "support/SocketTestSupport.h"
// TLS streams between two sockets, and the client's check of the server.
// Certificates are made by the test itself with the openssl tool.
#include "foundation/CSocketError.h"
#include "foundation/CStdSocket.h"
#include "foundation/SslApi.h"
#include "foundation/SslBinding.h"
#include "platform/DebugOutput.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// A self-signed certificate with the given subjectAltName entries, written as
// one PEM file holding the certificate and then its private key (or only the
// certificate, or the certificate with another key).
class Certificates {
public:
    // Keeps a reference, so the folder must outlive this object.
    explicit Certificates(const TempDir& dir) : dir_(dir) {}

    // Creates a certificate that is its own issuer, so the returned path can also serve as a trust
    // file. Certificate and key stay in separate files until InstallPair joins them. The name and
    // altNames go into a shell command unquoted and must not contain blanks or shell characters. A
    // failed command is reported, but the path is returned all the same.
    std::string Make(const std::string& name, const std::string& altNames) {
        const std::string crt = dir_.File(name + ".crt");
        const std::string key = dir_.File(name + ".key");
        std::filesystem::create_directories(std::filesystem::path(crt).parent_path());
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ixta-test -days 1"
                                    " -addext subjectAltName=" + altNames + " -keyout " + key + " -out " + crt +
                                    " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return crt;
    }
    std::string Certificate(const std::string& name) const { return dir_.Read(name + ".crt"); }
    std::string Key(const std::string& name) const { return dir_.Read(name + ".key"); }
    // Creates the parent folders first, because targets such as certs/cert.pem lie in folders that
    // a test may just have removed.
    void Install(const std::string& target, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(dir_.File(target)).parent_path());
        dir_.Write(target, content);
    }
    // The certificate and key of `name` as the PEM file `target`.
    void InstallPair(const std::string& name, const std::string& target) const {
        Install(target, Certificate(name) + Key(name));
    }

private:
    const TempDir& dir_;
};

// Each test starts from a process that has not loaded TLS yet.
class TlsTest : public ::testing::Test {
protected:
    // Declared before certs, which refers to it: members are built in this order and destroyed in
    // the reverse one.
    TempDir dir;
    Certificates certs{dir};
    // Collects what the binding writes to the debug output, so tests can look for the failure
    // number or the library's own message.
    std::string debugText;

    void SetUp() override {
        CStdSocket::Startup();
        // A failed load leaves this flag false, and SetSSL would then leave new sockets plain in
        // the following test.
        g_SslAvailable = true;
        platform::SetDebugSink([this](std::string_view text) { debugText.append(text); });
    }
    void TearDown() override {
        // The sink refers to this fixture and has to be removed before the fixture is destroyed.
        platform::SetDebugSink({});
        CStdSocket::Cleanup();
        g_SslAvailable = true;
        unsetenv("SSL_CERT_FILE");
    }

    // The client role trusts exactly the certificates in `trusted`.
    int LoadTrusting(const std::string& trusted) {
        // OpenSSL takes its default trusted certificates from the file named here. The variable is
        // set before loading and removed again in TearDown, so that it does not reach the next
        // test.
        setenv("SSL_CERT_FILE", trusted.c_str(), 1);
        return LoadSslLibrariesFrom(dir.Path());
    }
};

// A listening socket in the TLS server role. Port 0 lets the system choose a free port, which is
// read back after Listen for the clients to use.
struct TlsListener {
    CStdSocket socket;
    uint16_t port = 0;
    explicit TlsListener(const char* address) {
        socket.Create(address, 0, CStdSocket::kStream);
        // True selects the server role and false, as in ConnectClient, the client role. Before the
        // library is loaded this just marks the socket.
        socket.SetSSL(true);
        socket.Listen();
        std::string text;
        socket.GetLocalAddress(text, port);
    }
    // Waits for a pending connection before accepting it. The assertion leaves this helper alone,
    // not the calling test. Accept may throw, and the test for an unfinished loader catches
    // exactly that.
    void AcceptInto(CStdSocket& server) {
        ASSERT_TRUE(Eventually([&] { return socket.ReadSelect(1000); }));
        socket.Accept(server);
    }
};

// Returns once the TCP connection stands. Nothing has been negotiated for TLS at that point, so
// errors in the handshake appear later, in Transfer.
void ConnectClient(CStdSocket& client, const char* host, uint16_t port, bool tls) {
    client.Create(INADDR_ANY, 0, CStdSocket::kStream);
    if (tls) client.SetSSL(false);
    // A result of 0 means that the connection is still being set up, so IsConnected is asked until
    // it answers 1.
    if (client.Connect(host, port) == 0) {
        ASSERT_TRUE(Eventually([&] { return client.IsConnected() == 1; }));
    }
}

// Steps both ends until `to` has received all of `text` from `from`; the
// handshake runs inside these steps.
std::string Transfer(CStdSocket& from, CStdSocket& to, const std::string& text) {
    // One thread plays both ends, so neither side may be waited for alone: a handshake step of one
    // needs the answer of the other. Send is repeated from the same position until it accepts
    // bytes. If the peer closes or time runs out, the text received so far is returned and the
    // caller's comparison fails on it.
    size_t sent = 0;
    std::string got;
    Eventually([&] {
        if (sent < text.size()) {
            int64_t n = from.Send(text.data() + sent, static_cast<int64_t>(text.size() - sent), true);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        // A round takes at most 16384 bytes, so the 100000 bytes of the echo test need at least
        // seven rounds.
        char buffer[16384];
        int32_t n = to.Read(buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        // Read gives 0 for a closed stream, which ends the loop, and -1 while nothing has arrived,
        // which goes on.
        return got.size() >= text.size() || n == 0;
    });
    return got;
}

} // namespace

TEST_F(TlsTest, LoaderFailureNumbersByFolderContents) {
    // Both pairs are written beside the certs and Dll folders and under other names than cert.pem,
    // so the cleaning before each case leaves them in place.
    certs.Make("good", "IP:127.0.0.1");
    certs.Make("other", "IP:127.0.0.1");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        // The number LoadSslLibrariesFrom must return, where 0 is success. It tells which context
        // failed: a certificate without a key gives 35 as the general file but 41 as the dial-up
        // file. In that last case cert.pem is usable, yet it does not stand in for a file that
        // exists and is faulty.
        int failure;
    };
    const Case cases[] = {
        {"no certificate at all", [] {}, 34},
        {"one cert.pem serves every context", [&] { certs.InstallPair("good", "cert.pem"); }, 0},
        {"own files per address",
         [&] {
             certs.InstallPair("good", "certs/cert.pem");
             certs.InstallPair("good", "certs/127.0.0.1.cert.pem");
             certs.InstallPair("good", "certs/0.0.0.0.cert.pem");
         },
         0},
        {"loopback file missing and no cert.pem to fall back to",
         [&] { certs.InstallPair("good", "certs/cert.pem"); }, 37},
        {"certificate without a key", [&] { certs.Install("cert.pem", certs.Certificate("good")); }, 35},
        // The library compares the key with the certificate as it reads it.
        {"key of another certificate",
         [&] { certs.Install("cert.pem", certs.Certificate("good") + certs.Key("other")); }, 35},
        {"dial-up file without a key",
         [&] {
             certs.InstallPair("good", "cert.pem");
             certs.Install("certs/0.0.0.0.cert.pem", certs.Certificate("good"));
         },
         41},
        {"unloadable TLS library of our own",
         [&] {
             certs.InstallPair("good", "cert.pem");
             certs.Install("Dll/Ixta-SSLeay32.so", "not a library");
         },
         1},
        {"unloadable crypto library of our own",
         [&] {
             certs.InstallPair("good", "cert.pem");
             certs.Install("Dll/Ixta-libeay32.so", "not a library");
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from an empty layout, otherwise a certificate left by the one before
        // could hide a missing file.
        std::filesystem::remove_all(dir.File("certs"));
        std::filesystem::remove_all(dir.File("Dll"));
        std::filesystem::remove(dir.File("cert.pem"));
        c.prepare();
        // The case before may have ended in a failure that switched TLS off.
        g_SslAvailable = true;
        debugText.clear();

        EXPECT_EQ(LoadSslLibrariesFrom(dir.Path()), c.failure);
        EXPECT_TRUE(g_SslLoaderDone);
        EXPECT_EQ(g_SslAvailable, c.failure == 0);
        EXPECT_EQ(IsSslReady(), c.failure == 0);
        // The failure line must stand at the very start of the debug text, though more may follow
        // it. A successful load writes nothing.
        if (c.failure != 0)
            EXPECT_EQ(debugText.find("ErrNummer SSL-Laden: " + std::to_string(c.failure) + "\r\n"), 0u)
                << debugText;
        else
            EXPECT_EQ(debugText, "");
        // Releasing also resets the loader's done flag, so the next case begins as if nothing had
        // been loaded.
        ReleaseSslLibraries();
        EXPECT_FALSE(g_SslLoaderDone);
    }
}

TEST_F(TlsTest, ThreadProcedureAlwaysSetsTheDoneByte) {
    // Whatever the working folder holds, the loader finishes and says so.
    std::atomic<uint8_t> done{0};
    // The loader runs on its own thread and receives the address of the byte. The join comes
    // before the byte is read and before it goes out of scope. Whether the load succeeded is left
    // open, as it depends on the working folder.
    std::thread loader(LoadSslLibraries, &done);
    loader.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_TRUE(g_SslLoaderDone);
}

TEST_F(TlsTest, BeforeTheLoaderFinishedMarkedSocketsAreRefusedWith998ThenServed) {
    certs.Make("server", "IP:127.0.0.1");
    certs.InstallPair("server", "cert.pem");
    TlsListener listener("127.0.0.1");
    ASSERT_TRUE(listener.socket.sslOn); // marked although nothing is loaded yet

    CStdSocket early;
    // A plain client is enough: the refusal comes from the accept itself, before any handshake
    // bytes are needed.
    ConnectClient(early, "127.0.0.1", listener.port, false);
    CStdSocket refused;
    CSocketError error = CatchSocketError([&] { listener.AcceptInto(refused); });
    EXPECT_EQ(error.GetErrorCode(), CStdSocket::kSslNotReady);
    EXPECT_EQ(error.GetDetailCode(), 0);
    CStdSocket outgoing;
    outgoing.Create(INADDR_ANY, 0, CStdSocket::kStream);
    outgoing.SetSSL(false);
    // The refusal may come from Connect or from the later IsConnected call, so both run inside the
    // caught block.
    EXPECT_EQ(CatchSocketError([&] {
                  if (outgoing.Connect("127.0.0.1", listener.port) == 0)
                      Eventually([&] { return outgoing.IsConnected() != 0; });
              }).GetErrorCode(),
              CStdSocket::kSslNotReady);

    // The trusted certificate plays no part here; it is made so that the load has a trust file and
    // returns 0. The listener is kept from before the load, which shows that its mark takes effect
    // without a new SetSSL.
    ASSERT_EQ(LoadTrusting(certs.Make("unused", "IP:127.0.0.9")), 0);
    CStdSocket later;
    ConnectClient(later, "127.0.0.1", listener.port, false);
    CStdSocket accepted;
    listener.AcceptInto(accepted);
    EXPECT_TRUE(accepted.sslOn);
}

TEST_F(TlsTest, AfterAFailedLoadNewSocketsStayPlainAndSwitchingIsRefused) {
    // The folder is still empty, hence the number for a missing certificate.
    ASSERT_EQ(LoadSslLibrariesFrom(dir.Path()), 34);
    TlsListener listener("127.0.0.1");
    EXPECT_FALSE(listener.socket.sslOn);

    CStdSocket client, server;
    // The client asks for TLS as well, but after the failed load both ends stay plain and can
    // still talk to each other.
    ConnectClient(client, "127.0.0.1", listener.port, true);
    EXPECT_FALSE(client.sslOn);
    listener.AcceptInto(server);
    EXPECT_EQ(Transfer(client, server, "plain"), "plain");

    // Unlike SetSSL, an explicit switch does not fall back to plain text: it throws, and the
    // socket keeps its TLS mark afterwards.
    EXPECT_EQ(CatchSocketError([&] { server.SwitchToSSL(true); }).GetErrorCode(), CStdSocket::kSslNotReady);
    EXPECT_TRUE(server.sslOn);
}

// A loaded binding whose client side trusts the three test certificates.
class TlsLoaded : public TlsTest {
protected:
    void SetUp() override {
        TlsTest::SetUp();
        certs.Make("general", "IP:127.0.0.2");
        certs.Make("loopback", "IP:127.0.0.1,DNS:ixta-loopback.test");
        certs.Make("dialup", "IP:127.0.0.3");
        certs.InstallPair("general", "certs/cert.pem");
        certs.InstallPair("loopback", "certs/127.0.0.1.cert.pem");
        certs.InstallPair("dialup", "certs/0.0.0.0.cert.pem");
        // Each certificate is self-signed, so all three have to be in the trust file; none vouches
        // for another.
        certs.Install("trusted.pem",
                      certs.Certificate("general") + certs.Certificate("loopback") + certs.Certificate("dialup"));
        SetDialUpLocalAddress("127.0.0.3");
        ASSERT_EQ(LoadTrusting(dir.File("trusted.pem")), 0) << debugText;
    }
    void TearDown() override {
        // The dial-up address is not part of the fixture and would otherwise still hold in the
        // next test.
        SetDialUpLocalAddress("0.0.0.0");
        TlsTest::TearDown();
    }
    // A TLS connection to `listener` that has carried its first bytes.
    static void ConnectOverTls(TlsListener& listener, CStdSocket& client, CStdSocket& server) {
        // The transfer completes the handshake, so the tests that follow start with an established
        // session. Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a failed assertion here
        // does not end the test by itself.
        ConnectClient(client, "127.0.0.1", listener.port, true);
        listener.AcceptInto(server);
        ASSERT_EQ(Transfer(client, server, "hello"), "hello");
    }
};

TEST_F(TlsLoaded, EchoBothWaysAndTheCertificateFollowsTheAddressReached) {
    // The client checks the server's address against the certificate, so a
    // connection only succeeds when the server chose the matching one.
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(address);
        TlsListener listener(address);
        CStdSocket client, server;
        ConnectClient(client, address, listener.port, true);
        listener.AcceptInto(server);
        ASSERT_TRUE(client.sslOn);
        ASSERT_TRUE(server.sslOn);

        // Larger than one TLS record, which holds at most 16384 bytes, so the stream has to be cut
        // up and joined again.
        const std::string request(100000, 'q');
        EXPECT_EQ(Transfer(client, server, request), request);
        EXPECT_EQ(Transfer(server, client, "answer"), "answer");
        EXPECT_TRUE(client.IsConnected()); // asked again: keeps its session
        EXPECT_EQ(Transfer(client, server, "again"), "again");
    }
}

TEST_F(TlsLoaded, ACloseNoticeEndsTheStreamAndFreesTheState) {
    TlsListener listener("127.0.0.1");
    CStdSocket client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectOverTls(listener, client, server));

    client.Close();
    char buffer[16];
    int32_t n = -1;
    // Read gives -1 until the close notice arrives, so it is repeated until the result is 0 or
    // more.
    ASSERT_TRUE(Eventually([&] { return (n = server.Read(buffer, sizeof buffer)) >= 0; }));
    EXPECT_EQ(n, 0);
    // After a proper notice the reading side drops its connection mark and its TLS state at once,
    // without a Close of its own.
    EXPECT_FALSE(server.IsMarkedConnected());
    EXPECT_FALSE(server.sslOn);
}

TEST_F(TlsLoaded, APeerGoneWithoutCloseNoticeReadsAsClosedAndIsFreedAtClose) {
    TlsListener listener("127.0.0.1");
    CStdSocket server;
    {
        // The inner scope destroys the client without calling Close, which is what leaves out the
        // close notice.
        CStdSocket client;
        ASSERT_NO_FATAL_FAILURE(ConnectOverTls(listener, client, server));
    } // destroyed: no close notice
    char buffer[16];
    int32_t n = -1;
    ASSERT_TRUE(Eventually([&] { return (n = server.Read(buffer, sizeof buffer)) >= 0; }));
    EXPECT_EQ(n, 0);
    // The stream reads as ended here too, but the TLS state stays until Close, in contrast to the
    // case with a notice.
    EXPECT_TRUE(server.IsShutDown());
    EXPECT_TRUE(server.sslOn);
    server.Close();
    EXPECT_FALSE(server.sslOn);
}

// An error another library call left on this thread's queue is not this
// connection's: reads and writes judge only what they queue themselves.
TEST_F(TlsLoaded, AnErrorLeftQueuedOnTheThreadFailsNeitherReadNorWrite) {
    TlsListener listener("127.0.0.1");
    CStdSocket client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectOverTls(listener, client, server));

    const SslApi& api = Ssl();
    // Loading a certificate from a path that does not exist leaves an error in the queue that
    // OpenSSL keeps per thread. Peeking confirms it without removing it.
    auto queueAnError = [&] {
        SSL_CTX* unused = api.SSL_CTX_new(api.TLS_client_method());
        ASSERT_NE(unused, nullptr);
        EXPECT_NE(api.SSL_CTX_use_certificate_file(unused, "/nonexistent/cert.pem", SSL_FILETYPE_PEM), 1);
        api.SSL_CTX_free(unused);
        ASSERT_NE(api.ERR_peek_error(), 0UL);
    };
    char buffer[16];
    // OpenSSL looks into this queue when it classifies a result, so a leftover error could turn a
    // read that merely has to wait into a protocol failure. The error is queued anew before each
    // step, since a step may empty the queue.
    queueAnError();
    EXPECT_EQ(server.Read(buffer, sizeof buffer), -1); // nothing arrived yet
    queueAnError();
    EXPECT_EQ(Transfer(server, client, "reply"), "reply");
    queueAnError();
    EXPECT_EQ(Transfer(client, server, "again"), "again");
    EXPECT_TRUE(server.IsMarkedConnected());
}

TEST_F(TlsLoaded, SwitchingAnEstablishedConnection) {
    TlsListener listener("127.0.0.1");
    // Takes back the mark set by TlsListener, so the accepted connection begins in plain text.
    listener.socket.sslOn = false;
    CStdSocket client, server;
    ConnectClient(client, "127.0.0.1", listener.port, false);
    listener.AcceptInto(server);
    ASSERT_EQ(Transfer(client, server, "STARTTLS\r\n"), "STARTTLS\r\n");

    // The server switches while the client has not begun, so the call cannot wait for a finished
    // handshake. That takes place during the next Transfer.
    EXPECT_TRUE(server.SwitchToSSL(true));
    EXPECT_TRUE(client.SwitchToSSL(false));
    EXPECT_EQ(Transfer(client, server, "secret"), "secret");
    EXPECT_EQ(Transfer(server, client, "reply"), "reply");
}

TEST_F(TlsLoaded, APlainClientAtATlsListenerFailsCleanly) {
    TlsListener listener("127.0.0.1");
    CStdSocket client, server;
    ConnectClient(client, "127.0.0.1", listener.port, false);
    listener.AcceptInto(server);
    // The server takes the plain request for the start of a handshake. The client sends without
    // trouble, so the error comes from the server's Read.
    CSocketError error = CatchSocketError([&] { Transfer(client, server, "GET / HTTP/1.0\r\n\r\n"); });
    EXPECT_EQ(error.GetErrorCode(), CStdSocket::kSslIoFailed);
    EXPECT_EQ(error.GetDetailCode(), 1); // the library's protocol failure
    EXPECT_EQ(error.GetFunctionName(), "Read");
    EXPECT_TRUE(error.IsSsl());
    EXPECT_NE(error.GetReason(), "");
    server.Close();
    client.Close();
}

TEST_F(TlsLoaded, TheClientRefusesAServerItCannotTrustAndSaysWhy) {
    struct Case {
        const char* host;
        const char* listenOn;
        // The text expected in the error; an empty one means that the connection must succeed. The
        // second case shows that the same listener setup works when the name matches.
        const char* reason;
    };
    // "localhost" reaches 127.0.0.1, whose certificate names neither it nor
    // anything but 127.0.0.1 and ixta-loopback.test.
    const Case cases[] = {
        {"localhost", "127.0.0.1", "certificate of localhost refused: hostname mismatch"},
        {"127.0.0.1", "127.0.0.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TlsListener listener(c.listenOn);
        CStdSocket client, server;
        ConnectClient(client, c.host, listener.port, true);
        listener.AcceptInto(server);
        // Without an expected reason the transfer has to go through, and the error checks below do
        // not apply.
        if (*c.reason == '\0') {
            EXPECT_EQ(Transfer(client, server, "ok"), "ok");
            continue;
        }
        CSocketError error = CatchSocketError([&] { Transfer(client, server, "secret"); });
        EXPECT_EQ(error.GetErrorCode(), CStdSocket::kSslIoFailed);
        // The client's part of the handshake runs inside Send, so the refusal comes before any
        // byte of the secret has been delivered.
        EXPECT_EQ(error.GetFunctionName(), "Send");
        EXPECT_NE(error.GetErrorText().find(c.reason), std::string::npos) << error.GetErrorText();
    }
}

TEST_F(TlsTest, AServerOutsideTheTrustedCertificatesIsRefused) {
    certs.Make("server", "IP:127.0.0.1");
    certs.InstallPair("server", "cert.pem");
    // The trusted certificate names the same address as the server's but is a different one, so
    // the address check would pass and trust alone decides.
    ASSERT_EQ(LoadTrusting(certs.Make("stranger", "IP:127.0.0.1")), 0);

    TlsListener listener("127.0.0.1");
    CStdSocket client, server;
    ConnectClient(client, "127.0.0.1", listener.port, true);
    listener.AcceptInto(server);
    CSocketError error = CatchSocketError([&] { Transfer(client, server, "secret"); });
    EXPECT_EQ(error.GetErrorCode(), CStdSocket::kSslIoFailed);
    EXPECT_NE(error.GetErrorText().find("certificate of 127.0.0.1 refused: self-signed certificate"),
              std::string::npos)
        << error.GetErrorText();
    // The library's own message goes to the debug output as well, beside the text carried by the
    // exception.
    EXPECT_NE(debugText.find("certificate verify failed"), std::string::npos) << debugText;
}

// The server's requests to its own port: neither the system's trust nor the
// host name decide, only whether the peer shows the certificate served there.
TEST_F(TlsTest, ARequestToTheOwnPortTrustsExactlyTheCertificateServedThere) {
    // The name matches no address used here and the trust file below holds another certificate, so
    // both usual checks would refuse this server.
    certs.Make("own", "DNS:elsewhere.test");
    certs.Make("dialup", "DNS:elsewhere.test");
    certs.InstallPair("own", "cert.pem");
    certs.InstallPair("dialup", "certs/0.0.0.0.cert.pem");
    ASSERT_EQ(LoadTrusting(certs.Make("stranger", "IP:127.0.0.3")), 0);
    auto ownRequest = [](CStdSocket& client, uint16_t port) {
        client.Create(INADDR_ANY, 0, CStdSocket::kStream);
        client.SetSSL(false);
        // Set before connecting, because the expected certificate depends on the address that the
        // request goes to.
        client.TrustOnlyOwnCertificate();
        if (client.Connect("127.0.0.3", port) == 0) Eventually([&] { return client.IsConnected() == 1; });
    };

    TlsListener listener("127.0.0.3");
    CStdSocket client, server;
    // No dial-up address is set yet, so client and server both settle on the general certificate.
    ownRequest(client, listener.port);
    listener.AcceptInto(server);
    EXPECT_EQ(Transfer(client, server, "own"), "own");

    // The address is the dial-up line's when the request starts, but the
    // port then serves the general certificate: not the one expected.
    SetDialUpLocalAddress("127.0.0.3");
    CStdSocket expectsDialUp, servesGeneral;
    ownRequest(expectsDialUp, listener.port);
    // Must come after the request has started and before the accept: the client already expects
    // the dial-up certificate, and the server now picks the general one. It also restores the
    // value for later tests.
    SetDialUpLocalAddress("0.0.0.0");
    listener.AcceptInto(servesGeneral);
    CSocketError error = CatchSocketError([&] { Transfer(expectsDialUp, servesGeneral, "secret"); });
    EXPECT_EQ(error.GetErrorCode(), CStdSocket::kSslIoFailed);
}

namespace {

// Runs a command on a thread of its own and keeps what it printed.
class Background {
public:
    // The thread starts in the constructor, so the test can go on to serve the command. Error
    // output is merged in because openssl reports failed handshakes there. If the command cannot
    // be started, the output stays empty.
    explicit Background(std::string command) : thread_([this, command] {
          if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
              char buffer[4096];
              while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output_.append(buffer, n);
              pclose(pipe);
          }
      }) {}
    // Has to be called exactly once: a second join throws, and destroying a thread that was not
    // joined ends the program. The output needs no lock, as it is read after the join.
    std::string Finish() {
        thread_.join();
        return output_;
    }

private:
    // Declared before the thread, so that it exists when the thread begins to append to it.
    std::string output_;
    std::thread thread_;
};

} // namespace

TEST_F(TlsLoaded, AnIndependentClientGetsTheLoopbackCertificateAndAnEcho) {
    TlsListener listener("127.0.0.1");
    // The client has to run beside the test, which carries out the server's half of the handshake
    // itself. It trusts the loopback certificate and checks the address, and it gives up if either
    // check fails, so an echo proves that the right certificate was served.
    Background client("echo hello | openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port) +
                      " -quiet -verify_return_error -verify_ip 127.0.0.1 -CAfile " + dir.File("loopback.crt"));
    CStdSocket server;
    listener.AcceptInto(server);
    std::string got;
    char buffer[256];
    // The first reads carry out the handshake and give -1, so reading goes on until a whole line
    // has come or the stream has ended.
    Eventually([&] {
        int32_t n = server.Read(buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        return n == 0 || got.find('\n') != std::string::npos;
    });
    EXPECT_EQ(got, "hello\n");
    server.Send("HELLO\n", 6);
    // With -quiet the client keeps reading after its own input has ended. The close lets it
    // finish, and Finish would otherwise go on waiting.
    server.Close();
    EXPECT_NE(client.Finish().find("HELLO"), std::string::npos);
}

TEST_F(TlsLoaded, ACipherOutsideThePolicyIsRefused) {
    // Anonymous key exchange lets anybody in the middle read along.
    TlsListener listener("127.0.0.1");
    // TLS 1.2 is forced because -cipher does not govern the suites of TLS 1.3. Security level 0 is
    // needed for the client to offer anonymous suites at all.
    Background client("openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port) +
                      " -tls1_2 -cipher 'aNULL:@SECLEVEL=0' </dev/null");
    CStdSocket server;
    listener.AcceptInto(server);
    // The loop is left through the exception from Read, once the client's offer has been examined
    // and no suite fits.
    CSocketError error = CatchSocketError([&] {
        char buffer[256];
        Eventually([&] { return server.Read(buffer, sizeof buffer) == 0; });
    });
    // Closed before Finish, so that the client sees the end of the connection and the join can
    // return.
    server.Close();
    const std::string output = client.Finish();
    EXPECT_EQ(error.GetErrorCode(), CStdSocket::kSslIoFailed);
    EXPECT_NE(error.GetReason().find("no shared cipher"), std::string::npos) << error.GetReason();
    // The handshake must stop before a certificate is sent, so none may appear in what the client
    // printed.
    EXPECT_EQ(output.find("BEGIN CERTIFICATE"), std::string::npos) << output;
}
