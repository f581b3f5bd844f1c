#pragma once
// The TLS library's entry points as bound at run time, and the contexts built
// from them. Only the binding and the socket layer include this header. The
// library's headers give the types; every call goes through these pointers, so
// the program never links the library and runs without it.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

struct SslApi {
    // Stands for both SSL_library_init and SSL_load_error_strings, which are
    // macros over it in the current library.
    decltype(&::OPENSSL_init_ssl) OPENSSL_init_ssl = nullptr;
    decltype(&::SSL_free) SSL_free = nullptr;
    decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
    decltype(&::SSL_set_shutdown) SSL_set_shutdown = nullptr;
    decltype(&::SSL_CTX_set_default_passwd_cb) SSL_CTX_set_default_passwd_cb = nullptr;
    decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key = nullptr;
    decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file = nullptr;
    decltype(&::SSL_CTX_use_certificate_file) SSL_CTX_use_certificate_file = nullptr;
    decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file = nullptr;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
    decltype(&::SSL_CTX_set_cipher_list) SSL_CTX_set_cipher_list = nullptr;
    // The options control of the older library is a function of its own now.
    decltype(&::SSL_CTX_set_options) SSL_CTX_set_options = nullptr;
    decltype(&::SSL_CTX_set_num_tickets) SSL_CTX_set_num_tickets = nullptr;
    decltype(&::TLS_server_method) TLS_server_method = nullptr;
    decltype(&::TLS_client_method) TLS_client_method = nullptr;
    decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
    decltype(&::SSL_CTX_set_quiet_shutdown) SSL_CTX_set_quiet_shutdown = nullptr;
    decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
    decltype(&::SSL_set_connect_state) SSL_set_connect_state = nullptr;
    decltype(&::SSL_set_accept_state) SSL_set_accept_state = nullptr;
    decltype(&::SSL_set_fd) SSL_set_fd = nullptr;
    decltype(&::SSL_new) SSL_new = nullptr;
    decltype(&::SSL_get_error) SSL_get_error = nullptr;
    decltype(&::SSL_read) SSL_read = nullptr;
    decltype(&::SSL_write) SSL_write = nullptr;
    // The caller-buffer variant: the one with the shared static buffer is not
    // safe with several threads.
    decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
    decltype(&::SSL_get_shutdown) SSL_get_shutdown = nullptr;
    decltype(&::SSL_pending) SSL_pending = nullptr;
    decltype(&::SSL_is_init_finished) SSL_is_init_finished = nullptr;

    // Checking the server in the client role.
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
    decltype(&::SSL_set1_host) SSL_set1_host = nullptr;
    decltype(&::SSL_get0_param) SSL_get0_param = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc = nullptr;
    decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result = nullptr;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr;
    // Requests to the server's own port trust exactly its own certificate.
    decltype(&::SSL_CTX_get0_certificate) SSL_CTX_get0_certificate = nullptr;
    decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store = nullptr;
    decltype(&::X509_STORE_add_cert) X509_STORE_add_cert = nullptr;
    decltype(&::SSL_CTX_get0_param) SSL_CTX_get0_param = nullptr;
    decltype(&::X509_VERIFY_PARAM_set_flags) X509_VERIFY_PARAM_set_flags = nullptr;
    // Whether a name is one of the server certificate's own.
    decltype(&::X509_check_host) X509_check_host = nullptr;
    // The error queue: cleared before each I/O call so that SSL_get_error
    // judges that call alone, and read for the reason of a failure.
    decltype(&::ERR_get_error) ERR_get_error = nullptr;
    decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
    decltype(&::ERR_peek_error) ERR_peek_error = nullptr;
};

// The bound entry points; complete once IsSslReady() is true.
const SslApi& Ssl();

// The server context for the local address a client reached: the loopback
// one for "127.0.0.1", the dial-up one for the dial-up line's local address,
// the general one otherwise.
SSL_CTX* SslServerContextFor(const std::string& localAddress);
SSL_CTX* SslClientContext();
// The client context for a request to this server's own port at that local
// address: it trusts exactly the certificate the port serves, and nothing else.
SSL_CTX* SslOwnServerClientContextFor(const std::string& localAddress);

// The reasons queued by the library for the last failure, one text.
std::string SslErrorQueueText();
