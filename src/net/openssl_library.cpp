// libssl and libcrypto, opened at their first use instead of being linked: linked, they would be
// loaded and relocated at every start of the hub, --version included, although only TLS
// connections of our own (Realtime sessions) and a few digests and ciphers need them. libcurl
// brings its own copy of them in when it is first opened, and the same libraries are then shared.
//
// Each OpenSSL function this program calls (ours and Boost.Asio's TLS stream's) is defined here
// under its own name, with the type its header declares (the compiler checks them against each
// other), and forwards to the library's function, found on the first call. The definitions are
// hidden: they serve this program's own calls only, never a shared library's.
//
// A call of an OpenSSL function not listed here fails to link; add it to the list below.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/shared_library.h"

namespace kh {
namespace {

// A missing libcrypto or libssl is a broken installation (libcurl needs them too): the program
// ends with the reason, as the dynamic loader would have ended it at start.
void* openssl_library(const char* name) {
  // The file name is the base name, ".so." and the shared-library version number of the OpenSSL
  // headers this file was built with. If that macro is 3, for example, "libssl" becomes
  // "libssl.so.3". std::to_string requires the macro to be a number.
  const std::string soname = std::string(name) + ".so." + std::to_string(OPENSSL_SHLIB_VERSION);
  // Nothing in this file closes the handle, so the function addresses the forwarders keep stay
  // valid for the rest of the process.
  auto library = platform::open_shared_library(soname);
  if (!library) {
    // The message is the reason platform::open_shared_library reports, after the program's prefix,
    // so the log shows which library could not be opened.
    std::fprintf(stderr, "kalvory-hub: %s\n", library.error().c_str());
    // std::abort runs no atexit handlers or static destructors. The process stops on whatever
    // thread made the first OpenSSL call, which may be a Boost.Asio TLS handshake long after start
    // rather than at start.
    std::abort();
  }
  return *library;
}

// Each forwarder of a libssl function reaches the library through here.
void* ssl_library() {
  // A function-local static is initialised once, on the first call, and another thread calling at
  // the same moment waits for that initialisation. So libssl is opened at most once, however many
  // forwarders are first called together.
  static void* const library = openssl_library("libssl");
  return library;
}

// libcrypto is opened apart from libssl, by the first forwarder of a libcrypto function. A run
// that only hashes or encrypts never calls ssl_library.
void* crypto_library() {
  // The same once-only initialisation as in ssl_library applies here, with its own static.
  static void* const library = openssl_library("libcrypto");
  return library;
}

// Each KH_FORWARD definition calls this with the library it names (its first argument pasted
// before _library) and the function's own name as text. The forwarder keeps the answer in a static
// local of its own, so the library is opened and the symbol looked up only on that forwarder's
// first call; later calls go straight to the library.
void* openssl_function(void* library, const char* name) {
  // Nothing here checks the symbol's type. The forwarder casts the address to the type its header
  // declares, so the loaded library must be the one those headers describe.
  auto address = platform::library_symbol(library, name);
  // A symbol the loaded library lacks also ends the program, at the first call of that function
  // rather than at start. A forwarder that is never called never looks its symbol up.
  if (!address) {
    std::fprintf(stderr, "kalvory-hub: OpenSSL: %s\n", address.error().c_str());
    std::abort();
  }
  // This address is cast and kept by the forwarder that asked for it, and it is not looked up
  // again.
  return *address;
}

}  // namespace
}  // namespace kh

// KH_FORWARD(library, result type, name, (parameters), (arguments)): library is ssl or crypto.
#define KH_FORWARD(library, result, name, parameters, arguments)                       \
  extern "C" __attribute__((visibility("hidden"))) result name parameters {           \
    static const auto real =                                                           \
        reinterpret_cast<decltype(&::name)>(kh::openssl_function(kh::library##_library(), #name)); \
    return real arguments;                                                             \
  }

// libssl
KH_FORWARD(ssl, uint64_t, SSL_CTX_clear_options, (SSL_CTX* ctx, uint64_t op), (ctx, op))
KH_FORWARD(ssl, long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
KH_FORWARD(ssl, void, SSL_CTX_free, (SSL_CTX* a0), (a0))
KH_FORWARD(ssl, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* a0), (a0))
KH_FORWARD(ssl, pem_password_cb*, SSL_CTX_get_default_passwd_cb, (SSL_CTX* ctx), (ctx))
KH_FORWARD(ssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* ctx), (ctx))
KH_FORWARD(ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx))
KH_FORWARD(ssl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
KH_FORWARD(ssl, int, SSL_CTX_get_verify_mode, (const SSL_CTX* ctx), (ctx))
KH_FORWARD(ssl, int, SSL_CTX_load_verify_locations, (SSL_CTX* ctx, const char* CAfile, const char* CApath), (ctx, CAfile, CApath))
KH_FORWARD(ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
KH_FORWARD(ssl, int, SSL_CTX_set0_tmp_dh_pkey, (SSL_CTX* ctx, EVP_PKEY* dhpkey), (ctx, dhpkey))
KH_FORWARD(ssl, void, SSL_CTX_set_default_passwd_cb, (SSL_CTX* ctx, pem_password_cb* cb), (ctx, cb))
KH_FORWARD(ssl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* ctx, void* u), (ctx, u))
KH_FORWARD(ssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX* ctx), (ctx))
KH_FORWARD(ssl, int, SSL_CTX_set_ex_data, (SSL_CTX* ssl, int idx, void* data), (ssl, idx, data))
KH_FORWARD(ssl, uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op))
KH_FORWARD(ssl, void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
KH_FORWARD(ssl, void, SSL_CTX_set_verify_depth, (SSL_CTX* ctx, int depth), (ctx, depth))
KH_FORWARD(ssl, int, SSL_CTX_use_PrivateKey, (SSL_CTX* ctx, EVP_PKEY* pkey), (ctx, pkey))
KH_FORWARD(ssl, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX* ctx, const char* file, int type), (ctx, file, type))
KH_FORWARD(ssl, int, SSL_CTX_use_certificate, (SSL_CTX* ctx, X509* x), (ctx, x))
KH_FORWARD(ssl, int, SSL_CTX_use_certificate_ASN1, (SSL_CTX* ctx, int len, const unsigned char* d), (ctx, len, d))
KH_FORWARD(ssl, int, SSL_CTX_use_certificate_chain_file, (SSL_CTX* ctx, const char* file), (ctx, file))
KH_FORWARD(ssl, int, SSL_CTX_use_certificate_file, (SSL_CTX* ctx, const char* file, int type), (ctx, file, type))
KH_FORWARD(ssl, int, SSL_accept, (SSL* ssl), (ssl))
KH_FORWARD(ssl, int, SSL_connect, (SSL* ssl), (ssl))
KH_FORWARD(ssl, long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
KH_FORWARD(ssl, void, SSL_free, (SSL* ssl), (ssl))
KH_FORWARD(ssl, SSL_CTX*, SSL_get_SSL_CTX, (const SSL* ssl), (ssl))
KH_FORWARD(ssl, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
KH_FORWARD(ssl, void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
KH_FORWARD(ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ())
KH_FORWARD(ssl, int, SSL_get_shutdown, (const SSL* ssl), (ssl))
KH_FORWARD(ssl, SSL_verify_cb, SSL_get_verify_callback, (const SSL* s), (s))
KH_FORWARD(ssl, int, SSL_get_verify_mode, (const SSL* s), (s))
KH_FORWARD(ssl, SSL*, SSL_new, (SSL_CTX* ctx), (ctx))
KH_FORWARD(ssl, int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num))
KH_FORWARD(ssl, void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
KH_FORWARD(ssl, int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data))
KH_FORWARD(ssl, void, SSL_set_verify, (SSL* s, int mode, SSL_verify_cb callback), (s, mode, callback))
KH_FORWARD(ssl, void, SSL_set_verify_depth, (SSL* s, int depth), (s, depth))
KH_FORWARD(ssl, int, SSL_shutdown, (SSL* s), (s))
KH_FORWARD(ssl, int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num))
KH_FORWARD(ssl, const SSL_METHOD*, TLS_client_method, (), ())
KH_FORWARD(ssl, const SSL_METHOD*, TLS_method, (), ())
KH_FORWARD(ssl, const SSL_METHOD*, TLS_server_method, (), ())
// libcrypto
KH_FORWARD(crypto, long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
KH_FORWARD(crypto, size_t, BIO_ctrl_pending, (BIO* b), (b))
KH_FORWARD(crypto, int, BIO_free, (BIO* a), (a))
KH_FORWARD(crypto, int, BIO_new_bio_pair, (BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2), (bio1, writebuf1, bio2, writebuf2))
KH_FORWARD(crypto, BIO*, BIO_new_file, (const char* filename, const char* mode), (filename, mode))
KH_FORWARD(crypto, BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
KH_FORWARD(crypto, int, BIO_read, (BIO* b, void* data, int dlen), (b, data, dlen))
KH_FORWARD(crypto, int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen))
KH_FORWARD(crypto, void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
KH_FORWARD(crypto, void, ERR_clear_error, (), ())
KH_FORWARD(crypto, unsigned long, ERR_get_error, (), ())
KH_FORWARD(crypto, const char*, ERR_lib_error_string, (unsigned long e), (e))
KH_FORWARD(crypto, unsigned long, ERR_peek_error, (), ())
KH_FORWARD(crypto, unsigned long, ERR_peek_last_error, (), ())
KH_FORWARD(crypto, const char*, ERR_reason_error_string, (unsigned long e), (e))
KH_FORWARD(crypto, int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr), (ctx, type, arg, ptr))
KH_FORWARD(crypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX* c), (c))
KH_FORWARD(crypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), ())
KH_FORWARD(crypto, int, EVP_CipherFinal_ex, (EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl), (ctx, outm, outl))
KH_FORWARD(crypto, int, EVP_CipherInit_ex, (EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key, const unsigned char* iv, int enc), (ctx, cipher, impl, key, iv, enc))
KH_FORWARD(crypto, int, EVP_CipherUpdate, (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl), (ctx, out, outl, in, inl))
KH_FORWARD(crypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
KH_FORWARD(crypto, int, EVP_DigestInit_ex, (EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
KH_FORWARD(crypto, int, EVP_DigestUpdate, (EVP_MD_CTX* ctx, const void* d, size_t cnt), (ctx, d, cnt))
KH_FORWARD(crypto, void, EVP_MD_CTX_free, (EVP_MD_CTX* ctx), (ctx))
KH_FORWARD(crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (), ())
KH_FORWARD(crypto, void, EVP_PKEY_free, (EVP_PKEY* pkey), (pkey))
KH_FORWARD(crypto, int, EVP_PKEY_is_a, (const EVP_PKEY* pkey, const char* name), (pkey, name))
KH_FORWARD(crypto, const EVP_CIPHER*, EVP_aes_256_gcm, (), ())
KH_FORWARD(crypto, const EVP_MD*, EVP_sha1, (), ())
KH_FORWARD(crypto, const EVP_MD*, EVP_sha256, (), ())
KH_FORWARD(crypto, EVP_PKEY*, PEM_read_bio_Parameters, (BIO* bp, EVP_PKEY** x), (bp, x))
KH_FORWARD(crypto, EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO* out, EVP_PKEY** x, pem_password_cb* cb, void* u), (out, x, cb, u))
KH_FORWARD(crypto, X509*, PEM_read_bio_X509, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u))
KH_FORWARD(crypto, X509*, PEM_read_bio_X509_AUX, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u))
KH_FORWARD(crypto, unsigned char*, SHA1, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
KH_FORWARD(crypto, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
KH_FORWARD(crypto, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
KH_FORWARD(crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
KH_FORWARD(crypto, int, X509_STORE_add_cert, (X509_STORE* ctx, X509* x), (ctx, x))
KH_FORWARD(crypto, int, X509_check_host, (X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername), (x, chk, chklen, flags, peername))
KH_FORWARD(crypto, int, X509_check_ip_asc, (X509* x, const char* ipasc, unsigned int flags), (x, ipasc, flags))
KH_FORWARD(crypto, void, X509_free, (X509* a), (a))
KH_FORWARD(crypto, EVP_PKEY*, d2i_PrivateKey_bio, (BIO* bp, EVP_PKEY** a), (bp, a))
