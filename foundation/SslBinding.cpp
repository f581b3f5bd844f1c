#include "foundation/SslBinding.h"

#include "foundation/SslApi.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"

#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <unistd.h>

std::atomic<bool> g_SslAvailable{true};
std::atomic<bool> g_SslLoaderDone{false};

namespace {

// Written only by the loader before it publishes g_SslLoaderDone, read by
// sockets only after they have seen it, and released by the last
// CStdSocket::Cleanup once every connection is gone.
struct SslProcessState {
    void* sslLibrary = nullptr;
    void* cryptoLibrary = nullptr;
    SslApi api;
    SSL_CTX* general = nullptr;
    SSL_CTX* loopback = nullptr;
    SSL_CTX* dialUp = nullptr;
    SSL_CTX* client = nullptr;
    // Client contexts that trust one server context's certificate alone.
    SSL_CTX* ownGeneral = nullptr;
    SSL_CTX* ownLoopback = nullptr;
    SSL_CTX* ownDialUp = nullptr;
};
SslProcessState g_State;

std::mutex g_FailureLock;
std::string g_FailureText;

void SetFailureText(std::string text) {
    std::lock_guard<std::mutex> lock(g_FailureLock);
    g_FailureText = std::move(text);
}

std::mutex g_DialUpAddressLock;
std::string g_DialUpAddress = "0.0.0.0";

const char* const kCipherList = "HIGH:!DSS:!aNULL@STRENGTH";
// What the server accepts for TLS 1.2: forward-secret key exchange with
// authenticated encryption only (TLS 1.3 has its own, all of that kind).
const char* const kServerCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!DSS";

// Failure numbers of the steps that are not a single lookup.
enum : int {
    kSslLibraryFailed = 1,
    kCryptoLibraryFailed = 2,
    kGeneralContextFailed = 30,
    kLoopbackContextFailed = 31,
    kDialUpContextFailed = 32,
    kClientContextFailed = 33,
    kGeneralCertificateFailed = 34,
    kLoopbackCertificateFailed = 37,
    kDialUpCertificateFailed = 40,
    kOwnClientContextFailed = 43,
};

struct LoadFailure {
    int number;
    std::string reason;
};

std::string DlError() {
    const char* text = dlerror();
    return text ? text : "";
}

// The installer's own copy below "Dll" wins when it is there; otherwise the
// system's library. A copy that is there but cannot be loaded fails the load:
// silently using another library than the one put in place would hide that.
void* OpenLibrary(const std::string& folder, const char* ownName, const char* systemName, int number) {
    const std::string own = folder + "/Dll/" + ownName;
    const std::string name = platform::FileExists(own) ? own : systemName;
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw LoadFailure{number, DlError()};
    return handle;
}

template <class Function>
void Bind(void* library, int number, const char* name, Function& slot) {
    void* address = dlsym(library, name);
    if (!address) throw LoadFailure{number, std::string("missing entry point ") + name};
    slot = reinterpret_cast<Function>(address);
}

#define IXTA_BIND(library, number, name) Bind(library, number, #name, api.name)

void BindAll(void* ssl, void* crypto, SslApi& api) {
    IXTA_BIND(ssl, 3, OPENSSL_init_ssl);
    IXTA_BIND(ssl, 5, SSL_free);
    IXTA_BIND(ssl, 6, SSL_shutdown);
    IXTA_BIND(ssl, 7, SSL_set_shutdown);
    IXTA_BIND(ssl, 8, SSL_CTX_set_default_passwd_cb);
    IXTA_BIND(ssl, 9, SSL_CTX_check_private_key);
    IXTA_BIND(ssl, 10, SSL_CTX_use_PrivateKey_file);
    IXTA_BIND(ssl, 11, SSL_CTX_use_certificate_file);
    IXTA_BIND(ssl, 12, SSL_CTX_use_certificate_chain_file);
    IXTA_BIND(ssl, 13, SSL_CTX_ctrl);
    IXTA_BIND(ssl, 13, SSL_CTX_set_cipher_list);
    IXTA_BIND(ssl, 13, SSL_CTX_set_options);
    IXTA_BIND(ssl, 13, SSL_CTX_set_num_tickets);
    IXTA_BIND(ssl, 14, TLS_server_method);
    IXTA_BIND(ssl, 15, TLS_client_method);
    IXTA_BIND(ssl, 16, SSL_CTX_new);
    IXTA_BIND(ssl, 17, SSL_CTX_set_quiet_shutdown);
    IXTA_BIND(ssl, 18, SSL_CTX_free);
    IXTA_BIND(ssl, 19, SSL_set_connect_state);
    IXTA_BIND(ssl, 20, SSL_set_accept_state);
    IXTA_BIND(ssl, 21, SSL_set_fd);
    IXTA_BIND(ssl, 22, SSL_new);
    IXTA_BIND(ssl, 23, SSL_get_error);
    IXTA_BIND(ssl, 24, SSL_read);
    IXTA_BIND(ssl, 25, SSL_write);
    IXTA_BIND(crypto, 26, ERR_error_string_n);
    IXTA_BIND(ssl, 44, SSL_get_shutdown);
    IXTA_BIND(ssl, 45, SSL_pending);
    IXTA_BIND(ssl, 62, SSL_is_init_finished);
    IXTA_BIND(ssl, 46, SSL_CTX_set_default_verify_paths);
    IXTA_BIND(ssl, 47, SSL_CTX_set_verify);
    IXTA_BIND(ssl, 48, SSL_set1_host);
    IXTA_BIND(ssl, 49, SSL_get0_param);
    IXTA_BIND(crypto, 50, X509_VERIFY_PARAM_set1_ip_asc);
    IXTA_BIND(ssl, 51, SSL_ctrl);
    IXTA_BIND(ssl, 52, SSL_get_verify_result);
    IXTA_BIND(crypto, 53, X509_verify_cert_error_string);
    IXTA_BIND(crypto, 54, ERR_get_error);
    IXTA_BIND(crypto, 55, ERR_clear_error);
    IXTA_BIND(crypto, 56, ERR_peek_error);
    IXTA_BIND(ssl, 57, SSL_CTX_get0_certificate);
    IXTA_BIND(ssl, 58, SSL_CTX_get_cert_store);
    IXTA_BIND(crypto, 59, X509_STORE_add_cert);
    IXTA_BIND(ssl, 60, SSL_CTX_get0_param);
    IXTA_BIND(crypto, 61, X509_VERIFY_PARAM_set_flags);
    IXTA_BIND(crypto, 63, X509_check_host);
}

#undef IXTA_BIND

SSL_CTX* NewContext(const SSL_METHOD* method, int number) {
    SSL_CTX* context = g_State.api.SSL_CTX_new(method);
    if (!context) throw LoadFailure{number, SslErrorQueueText()};
    return context;
}

void SetCommonPolicy(SSL_CTX* context) {
    const SslApi& api = g_State.api;
    api.SSL_CTX_set_cipher_list(context, kCipherList);
    api.SSL_CTX_set_options(context, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    // A write that must wait is repeated by the socket layer, not always
    // from the same buffer address.
    api.SSL_CTX_ctrl(context, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    // A record's header and body come in one read, with what arrived behind
    // them. The socket layer waits for the network only after the library
    // asked for more, so what it holds is never waited for.
    api.SSL_CTX_ctrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
}

void SetServerPolicy(SSL_CTX* context) {
    SetCommonPolicy(context);
    g_State.api.SSL_CTX_set_cipher_list(context, kServerCipherList);
    // The library picks Diffie-Hellman parameters matching the key's strength;
    // a fixed small group would be refused.
    g_State.api.SSL_CTX_ctrl(context, SSL_CTRL_SET_DH_AUTO, 1, nullptr);
    // No session tickets: sessions are never resumed here, and tickets left
    // unread by a client that only sends (an upload) turn its close into a
    // reset, which can cost the last bytes it sent.
    g_State.api.SSL_CTX_set_num_tickets(context, 0);
}

// Client connections check the server's certificate against the system's
// trusted certificates; the host name is checked per connection.
void SetClientPolicy(SSL_CTX* context) {
    const SslApi& api = g_State.api;
    SetCommonPolicy(context);
    if (api.SSL_CTX_set_default_verify_paths(context) != 1)
        platform::OutputDebugString("SSL-Laden: no trusted certificates: " + SslErrorQueueText() + "\r\n");
    api.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
}

// A client context whose only trust anchor is the certificate `server`
// serves; the peer's host name plays no part, the certificate is the identity.
SSL_CTX* NewOwnServerClientContext(SSL_CTX* server) {
    const SslApi& api = g_State.api;
    SSL_CTX* context = NewContext(api.TLS_client_method(), kOwnClientContextFailed);
    SetCommonPolicy(context);
    X509* own = api.SSL_CTX_get0_certificate(server);
    if (!own || api.X509_STORE_add_cert(api.SSL_CTX_get_cert_store(context), own) != 1) {
        api.SSL_CTX_free(context);
        throw LoadFailure{kOwnClientContextFailed, "own certificate: " + SslErrorQueueText()};
    }
    // The certificate itself is the anchor, also when a CA issued it.
    api.X509_VERIFY_PARAM_set_flags(api.SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN);
    api.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

std::string CertificateFile(const std::string& folder, const char* name) {
    const std::string own = folder + "/certs/" + name;
    return platform::FileExists(own) ? own : folder + "/cert.pem";
}

// One PEM file holds the chain and the private key.
void UseCertificate(SSL_CTX* context, const std::string& file, int firstNumber) {
    const SslApi& api = g_State.api;
    if (api.SSL_CTX_use_certificate_chain_file(context, file.c_str()) < 1)
        throw LoadFailure{firstNumber, file + ": " + SslErrorQueueText()};
    if (api.SSL_CTX_use_PrivateKey_file(context, file.c_str(), SSL_FILETYPE_PEM) < 1)
        throw LoadFailure{firstNumber + 1, file + ": " + SslErrorQueueText()};
    if (api.SSL_CTX_check_private_key(context) == 0)
        throw LoadFailure{firstNumber + 2, file + ": " + SslErrorQueueText()};
}

void ReleaseContextsAndLibraries() {
    if (g_State.api.SSL_CTX_free) {
        for (SSL_CTX* context : {g_State.general, g_State.loopback, g_State.dialUp, g_State.client,
                                 g_State.ownGeneral, g_State.ownLoopback, g_State.ownDialUp})
            if (context) g_State.api.SSL_CTX_free(context);
    }
    if (g_State.sslLibrary) dlclose(g_State.sslLibrary);
    if (g_State.cryptoLibrary) dlclose(g_State.cryptoLibrary);
    g_State = SslProcessState{};
}

void Load(const std::string& folder) {
    g_State.sslLibrary = OpenLibrary(folder, "Ixta-SSLeay32.so", "libssl.so.3", kSslLibraryFailed);
    g_State.cryptoLibrary = OpenLibrary(folder, "Ixta-libeay32.so", "libcrypto.so.3", kCryptoLibraryFailed);
    BindAll(g_State.sslLibrary, g_State.cryptoLibrary, g_State.api);
    const SslApi& api = g_State.api;
    api.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    api.OPENSSL_init_ssl(0, nullptr);

    g_State.general = NewContext(api.TLS_server_method(), kGeneralContextFailed);
    g_State.loopback = NewContext(api.TLS_server_method(), kLoopbackContextFailed);
    g_State.dialUp = NewContext(api.TLS_server_method(), kDialUpContextFailed);
    g_State.client = NewContext(api.TLS_client_method(), kClientContextFailed);
    for (SSL_CTX* server : {g_State.general, g_State.loopback, g_State.dialUp}) SetServerPolicy(server);
    SetClientPolicy(g_State.client);

    UseCertificate(g_State.general, CertificateFile(folder, "cert.pem"), kGeneralCertificateFailed);
    UseCertificate(g_State.loopback, CertificateFile(folder, "127.0.0.1.cert.pem"), kLoopbackCertificateFailed);
    UseCertificate(g_State.dialUp, CertificateFile(folder, "0.0.0.0.cert.pem"), kDialUpCertificateFailed);
    g_State.ownGeneral = NewOwnServerClientContext(g_State.general);
    g_State.ownLoopback = NewOwnServerClientContext(g_State.loopback);
    g_State.ownDialUp = NewOwnServerClientContext(g_State.dialUp);
}

std::string WorkingFolder() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

} // namespace

const SslApi& Ssl() { return g_State.api; }

SSL_CTX* SslServerContextFor(const std::string& localAddress) {
    if (localAddress == "127.0.0.1") return g_State.loopback;
    if (!localAddress.empty() && localAddress == GetDialUpLocalAddress()) return g_State.dialUp;
    return g_State.general;
}

SSL_CTX* SslClientContext() { return g_State.client; }

SSL_CTX* SslOwnServerClientContextFor(const std::string& localAddress) {
    SSL_CTX* server = SslServerContextFor(localAddress);
    if (server == g_State.loopback) return g_State.ownLoopback;
    if (server == g_State.dialUp) return g_State.ownDialUp;
    return g_State.ownGeneral;
}

std::string SslErrorQueueText() {
    const SslApi& api = g_State.api;
    if (!api.ERR_get_error || !api.ERR_error_string_n) return "";
    std::string text;
    while (unsigned long code = api.ERR_get_error()) {
        char line[256];
        api.ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text;
}

int LoadSslLibrariesFrom(const std::string& folder) {
    int failure = 0;
    SetFailureText({});
    try {
        // What an earlier load of this process left is replaced, not leaked.
        ReleaseContextsAndLibraries();
        Load(folder);
    } catch (const LoadFailure& loadFailure) {
        failure = loadFailure.number;
        platform::OutputDebugString("ErrNummer SSL-Laden: " + std::to_string(failure) + "\r\n");
        // The reason is told once, by whoever reads SslLoadFailureText (the
        // daemon's "Server.log" line, which the console shows too).
        SetFailureText("ErrNummer " + std::to_string(failure) + ": " + loadFailure.reason);
    } catch (...) {
        failure = -1;
        SetFailureText("ErrNummer -1: unexpected failure");
    }
    if (failure != 0) g_SslAvailable.store(false, std::memory_order_release);
    g_SslLoaderDone.store(true, std::memory_order_release);
    return failure;
}

void LoadSslLibraries(std::atomic<uint8_t>* done) {
    LoadSslLibrariesFrom(WorkingFolder());
    if (done) done->store(1, std::memory_order_release);
}

std::string SslLoadFailureText() {
    std::lock_guard<std::mutex> lock(g_FailureLock);
    return g_FailureText;
}

void ReleaseSslLibraries() {
    ReleaseContextsAndLibraries();
    g_SslLoaderDone.store(false, std::memory_order_release);
}

void SetDialUpLocalAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(g_DialUpAddressLock);
    g_DialUpAddress = address;
}

std::string GetDialUpLocalAddress() {
    std::lock_guard<std::mutex> lock(g_DialUpAddressLock);
    return g_DialUpAddress;
}

bool OwnCertificateNames(const std::string& host) {
    if (!IsSslReady() || host.empty()) return false;
    const SslApi& api = g_State.api;
    for (SSL_CTX* context : {g_State.general, g_State.loopback}) {
        X509* own = context ? api.SSL_CTX_get0_certificate(context) : nullptr;
        if (own && api.X509_check_host(own, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1)
            return true;
    }
    return false;
}
