#pragma once
// SSLUnit: the OpenSSL binding. Loads the TLS library and the crypto library
// at run time, binds every entry point the system calls by name into the
// function variables `nxf_<name>`, and unloads them again. Every TLS,
// certificate, S/MIME and key operation of the system goes through these
// variables; nothing of OpenSSL is linked in.
//
// The libraries are OpenSSL 3 ("libssl.so.3", "libcrypto.so.3"). The entry
// points keep the names the system has always used; where OpenSSL 3 no
// longer exports a name, the variable is bound to its successor as the table
// below says (the same signature unless an adapter of this module is named).
//
//   name used here                     OpenSSL 3 form
//   ---------------------------------  ------------------------------------------
//   sk_num, sk_value, sk_new_null,     OPENSSL_sk_num, OPENSSL_sk_value,
//   sk_free, sk_push                   OPENSSL_sk_new_null, OPENSSL_sk_free,
//                                      OPENSSL_sk_push
//   CRYPTO_num_locks                   none: the library locks its own data since
//   CRYPTO_set_locking_callback        1.1.0 and asks for no callbacks. The three
//   CRYPTO_set_id_callback             variables stay null; `SetOptions` of
//                                      SSLUseUnit then makes no locks.
//   OPENSSL_add_all_algorithms_noconf  adapter: OPENSSL_init_crypto(
//                                        ADD_ALL_CIPHERS | ADD_ALL_DIGESTS, NULL)
//   EVP_PKEY_bits                      EVP_PKEY_get_bits
//   X509_set_notBefore, _notAfter      X509_set1_notBefore, X509_set1_notAfter
//   X509_NAME_hash                     adapter: X509_NAME_hash_ex(x, NULL, NULL, NULL)
//   SSL_load_error_strings             adapter: OPENSSL_init_ssl(
//                                        LOAD_SSL_STRINGS | LOAD_CRYPTO_STRINGS, NULL)
//   SSL_library_init                   adapter: OPENSSL_init_ssl(0, NULL)
//   SSL_get_peer_certificate           SSL_get1_peer_certificate
//   SSL_state                          SSL_get_state (its state numbers are those of
//                                      OpenSSL 3's OSSL_HANDSHAKE_STATE)
//   SSLv23_server_method               TLS_server_method
//   SSLv23_client_method               TLS_client_method
//   SSLv2_server_method, _client_      none: SSL 2.0 and 3.0 are not offered by
//   SSLv3_server_method, _client_      the library. The variables stay null and a
//                                      context for these methods is refused.
//   SSL_CTX_set_tmp_rsa_callback       none: the library has no export-grade key
//                                      exchange and never asks for a temporary
//                                      RSA key. The variable stays null.
//
// Every other name is exported by OpenSSL 3 as it stands (some only as
// deprecated calls, such as RSA_generate_key, TLSv1_client_method, which is
// still the TLS 1.0-only method, and DTLSv1_method).
//
// Entry points bound beyond the system's list: EC_KEY_free, so that the
// temporary curve key of a new context is released again; for clients that
// ask to verify a server against the system's trust store and host name,
// SSL_CTX_set_default_verify_paths and SSL_set1_host; for the DKIM signer's
// private-key operation, the big-number calls BN_new, BN_clear_free,
// BN_bin2bn, BN_bn2binpad, BN_CTX_new, BN_CTX_free and
// BN_mod_exp_mont_consttime; and EVP_aes_256_cbc, the S/MIME cipher that
// can be chosen in place of triple DES.
//
// No routine of this module raises.

#include <cstddef>
#include <string>

#include "platform/rtl/DynLib.h"

namespace SSLUnit {

// ---- Library types (opaque: only pointers to them are passed) ----------------

struct nxt_SSL;
struct nxt_SSL_CTX;
struct nxt_SSL_METHOD;
struct nxt_BIO;
struct nxt_BIO_METHOD;
struct nxt_RSA;
struct nxt_X509;
struct nxt_X509_NAME;
struct nxt_X509_REQ;
struct nxt_X509_CRL;
struct nxt_X509_STORE_CTX;
struct nxt_PKCS7;
struct nxt_EVP_PKEY;
struct nxt_EVP_MD;
struct nxt_EVP_CIPHER;
struct nxt_EC_KEY;
struct nxt_BIGNUM;
struct nxt_ASN1_INTEGER;
struct nxt_ASN1_OBJECT;
struct nxt_ASN1_TIME;
struct nxt_SRTP_PROTECTION_PROFILE;
/// The library's generic stack (also STACK_OF(X509_NAME), STACK_OF(X509)).
struct nxt__STACK;

// ---- Callback types -----------------------------------------------------------

using nxt_pem_password_cb = int (*)(char* buf, int size, int rwflag, void* userdata);
using nxt_verify_cb = int (*)(int preverify_ok, nxt_X509_STORE_CTX* store);
using nxt_msg_cb = void (*)(int write_p, int version, int content_type, const void* buf,
                            size_t len, nxt_SSL* ssl, void* arg);
using nxt_info_cb = void (*)(const nxt_SSL* ssl, int where, int ret);
using nxt_tmp_rsa_cb = nxt_RSA* (*)(nxt_SSL* ssl, int is_export, int keylength);
using nxt_locking_cb = void (*)(int mode, int n, const char* file, int line);
using nxt_id_cb = unsigned long (*)();
using nxt_genrsa_cb = void (*)(int p, int n, void* arg);

// ---- Settings and handles -----------------------------------------------------

/// Folder to load the libraries from first; set by the hosting program.
extern std::string SSLLibraryPath;
/// File name of the TLS library ("libssl.so.3").
extern std::string cSSLEAY32;
/// File name of the crypto library ("libcrypto.so.3").
extern std::string cLIBEAY32;
/// The loaded libraries (nullptr when not loaded).
extern rtl::HMODULE hLIBSSL32;
extern rtl::HMODULE hLIBEAY32;

// ---- Crypto library -------------------------------------------------------------

extern int (*nxf_sk_num)(const nxt__STACK*);
extern void* (*nxf_sk_value)(const nxt__STACK*, int);
extern nxt__STACK* (*nxf_sk_new_null)();
extern void (*nxf_sk_free)(nxt__STACK*);
extern int (*nxf_sk_push)(nxt__STACK*, const void*);
extern int (*nxf_CRYPTO_num_locks)();
extern void (*nxf_CRYPTO_set_locking_callback)(nxt_locking_cb);
extern void (*nxf_CRYPTO_set_id_callback)(nxt_id_cb);
extern const nxt_BIO_METHOD* (*nxf_BIO_s_file)();
extern nxt_BIO* (*nxf_BIO_new_file)(const char* filename, const char* mode);
extern nxt_BIO* (*nxf_BIO_new)(const nxt_BIO_METHOD*);
extern int (*nxf_BIO_free)(nxt_BIO*);
extern int (*nxf_BIO_read)(nxt_BIO*, void*, int);
extern int (*nxf_BIO_write)(nxt_BIO*, const void*, int);
extern int (*nxf_BIO_puts)(nxt_BIO*, const char*);
extern long (*nxf_BIO_ctrl)(nxt_BIO*, int cmd, long larg, void* parg);
extern const nxt_BIO_METHOD* (*nxf_BIO_s_mem)();
extern int (*nxf_ERR_load_BIO_strings)();
extern int (*nxf_ASN1_INTEGER_set)(nxt_ASN1_INTEGER*, long);
extern nxt_RSA* (*nxf_RSA_generate_key)(int bits, unsigned long e, nxt_genrsa_cb cb, void* cb_arg);
extern void (*nxf_RSA_free)(nxt_RSA*);
extern int (*nxf_RSA_print)(nxt_BIO*, const nxt_RSA*, int offset);
extern int (*nxf_OBJ_obj2nid)(const nxt_ASN1_OBJECT*);
extern const nxt_EVP_MD* (*nxf_EVP_sha1)();
extern const nxt_EVP_MD* (*nxf_EVP_sha256)();
extern const nxt_EVP_CIPHER* (*nxf_EVP_des_ede3_cbc)();
extern void (*nxf_OPENSSL_add_all_algorithms_noconf)();
extern int (*nxf_EVP_PKEY_bits)(const nxt_EVP_PKEY*);
extern int (*nxf_EVP_PKEY_set1_RSA)(nxt_EVP_PKEY*, nxt_RSA*);
extern nxt_EVP_PKEY* (*nxf_EVP_PKEY_new)();
extern void (*nxf_EVP_PKEY_free)(nxt_EVP_PKEY*);
extern nxt_EC_KEY* (*nxf_EC_KEY_new_by_curve_name)(int nid);
extern nxt_PKCS7* (*nxf_d2i_PKCS7_bio)(nxt_BIO*, nxt_PKCS7**);
extern void (*nxf_PKCS7_free)(nxt_PKCS7*);
extern nxt_PKCS7* (*nxf_PKCS7_sign)(nxt_X509* signcert, nxt_EVP_PKEY* pkey, nxt__STACK* certs,
                                    nxt_BIO* data, int flags);
extern nxt_PKCS7* (*nxf_PKCS7_encrypt)(nxt__STACK* certs, nxt_BIO* in,
                                       const nxt_EVP_CIPHER* cipher, int flags);
extern int (*nxf_PKCS7_decrypt)(nxt_PKCS7*, nxt_EVP_PKEY*, nxt_X509*, nxt_BIO* data, int flags);
extern int (*nxf_SMIME_write_PKCS7)(nxt_BIO* out, nxt_PKCS7*, nxt_BIO* data, int flags);
extern nxt_PKCS7* (*nxf_SMIME_read_PKCS7)(nxt_BIO* in, nxt_BIO** bcont);
extern const char* (*nxf_X509_verify_cert_error_string)(long);
extern int (*nxf_X509_sign)(nxt_X509*, nxt_EVP_PKEY*, const nxt_EVP_MD*);
extern int (*nxf_X509_digest)(const nxt_X509*, const nxt_EVP_MD*, unsigned char* md,
                              unsigned int* len);
extern nxt_ASN1_TIME* (*nxf_X509_gmtime_adj)(nxt_ASN1_TIME*, long);
extern nxt_X509_REQ* (*nxf_X509_to_X509_REQ)(nxt_X509*, nxt_EVP_PKEY*, const nxt_EVP_MD*);
extern nxt_X509* (*nxf_X509_REQ_to_X509)(nxt_X509_REQ*, int days, nxt_EVP_PKEY*);
extern void (*nxf_X509_REQ_free)(nxt_X509_REQ*);
extern nxt_X509* (*nxf_X509_new)();
extern void (*nxf_X509_free)(nxt_X509*);
extern char* (*nxf_X509_NAME_oneline)(const nxt_X509_NAME*, char* buf, int size);
extern nxt_ASN1_INTEGER* (*nxf_X509_get_serialNumber)(nxt_X509*);
extern int (*nxf_X509_set_issuer_name)(nxt_X509*, const nxt_X509_NAME*);
extern nxt_X509_NAME* (*nxf_X509_get_issuer_name)(const nxt_X509*);
extern nxt_X509_NAME* (*nxf_X509_get_subject_name)(const nxt_X509*);
extern int (*nxf_X509_set_notBefore)(nxt_X509*, const nxt_ASN1_TIME*);
extern int (*nxf_X509_set_notAfter)(nxt_X509*, const nxt_ASN1_TIME*);
extern int (*nxf_X509_set_pubkey)(nxt_X509*, nxt_EVP_PKEY*);
extern nxt_EVP_PKEY* (*nxf_X509_get_pubkey)(nxt_X509*);
extern unsigned long (*nxf_X509_NAME_hash)(const nxt_X509_NAME*);
extern int (*nxf_X509_NAME_get_text_by_NID)(const nxt_X509_NAME*, int nid, char* buf, int len);
extern int (*nxf_X509_NAME_add_entry_by_txt)(nxt_X509_NAME*, const char* field, int type,
                                             const unsigned char* bytes, int len, int loc,
                                             int set);
extern nxt_X509* (*nxf_PEM_read_bio_X509)(nxt_BIO*, nxt_X509**, nxt_pem_password_cb, void*);
extern int (*nxf_PEM_write_bio_X509)(nxt_BIO*, const nxt_X509*);
extern nxt_X509* (*nxf_PEM_read_bio_X509_AUX)(nxt_BIO*, nxt_X509**, nxt_pem_password_cb, void*);
extern nxt_X509_REQ* (*nxf_PEM_read_bio_X509_REQ)(nxt_BIO*, nxt_X509_REQ**, nxt_pem_password_cb,
                                                  void*);
extern int (*nxf_PEM_write_bio_X509_REQ)(nxt_BIO*, const nxt_X509_REQ*);
extern int (*nxf_PEM_write_bio_X509_CRL)(nxt_BIO*, const nxt_X509_CRL*);
extern nxt_PKCS7* (*nxf_PEM_read_bio_PKCS7)(nxt_BIO*, nxt_PKCS7**, nxt_pem_password_cb, void*);
extern nxt_EVP_PKEY* (*nxf_PEM_read_bio_PrivateKey)(nxt_BIO*, nxt_EVP_PKEY**, nxt_pem_password_cb,
                                                    void*);
extern int (*nxf_PEM_write_bio_PrivateKey)(nxt_BIO*, const nxt_EVP_PKEY*, const nxt_EVP_CIPHER* enc,
                                           const unsigned char* kstr, int klen,
                                           nxt_pem_password_cb, void*);

// ---- TLS library ----------------------------------------------------------------

extern void (*nxf_SSL_set_msg_callback)(nxt_SSL*, nxt_msg_cb);
extern int (*nxf_SSL_export_keying_material)(nxt_SSL*, unsigned char* out, size_t olen,
                                             const char* label, size_t llen,
                                             const unsigned char* context, size_t contextlen,
                                             int use_context);
extern int (*nxf_SSL_set_tlsext_use_srtp)(nxt_SSL*, const char* profiles);
extern nxt_SRTP_PROTECTION_PROFILE* (*nxf_SSL_get_selected_srtp_profile)(nxt_SSL*);
extern int (*nxf_SSL_CTX_set_cipher_list)(nxt_SSL_CTX*, const char*);
extern nxt_SSL_CTX* (*nxf_SSL_CTX_new)(const nxt_SSL_METHOD*);
extern void (*nxf_SSL_CTX_free)(nxt_SSL_CTX*);
extern int (*nxf_SSL_get_fd)(const nxt_SSL*);
extern int (*nxf_SSL_pending)(const nxt_SSL*);
extern int (*nxf_SSL_set_fd)(nxt_SSL*, int);
extern void (*nxf_SSL_set_bio)(nxt_SSL*, nxt_BIO* rbio, nxt_BIO* wbio);
extern void (*nxf_SSL_set_verify)(nxt_SSL*, int mode, nxt_verify_cb);
extern int (*nxf_SSL_CTX_use_RSAPrivateKey_file)(nxt_SSL_CTX*, const char* file, int type);
extern int (*nxf_SSL_CTX_use_PrivateKey_file)(nxt_SSL_CTX*, const char* file, int type);
extern int (*nxf_SSL_CTX_use_certificate_file)(nxt_SSL_CTX*, const char* file, int type);
extern int (*nxf_SSL_CTX_use_certificate_chain_file)(nxt_SSL_CTX*, const char* file);
extern nxt__STACK* (*nxf_SSL_load_client_CA_file)(const char* file);
extern void (*nxf_SSL_load_error_strings)();
extern const char* (*nxf_SSL_state_string_long)(const nxt_SSL*);
extern nxt_X509* (*nxf_SSL_get_peer_certificate)(const nxt_SSL*);
extern void (*nxf_SSL_CTX_set_verify)(nxt_SSL_CTX*, int mode, nxt_verify_cb);
extern int (*nxf_SSL_CTX_check_private_key)(const nxt_SSL_CTX*);
extern int (*nxf_SSL_CTX_set_session_id_context)(nxt_SSL_CTX*, const unsigned char*, unsigned int);
extern nxt_SSL* (*nxf_SSL_new)(nxt_SSL_CTX*);
extern void (*nxf_SSL_free)(nxt_SSL*);
extern int (*nxf_SSL_accept)(nxt_SSL*);
extern int (*nxf_SSL_connect)(nxt_SSL*);
extern int (*nxf_SSL_read)(nxt_SSL*, void*, int);
extern int (*nxf_SSL_write)(nxt_SSL*, const void*, int);
extern long (*nxf_SSL_ctrl)(nxt_SSL*, int cmd, long larg, void* parg);
extern long (*nxf_SSL_CTX_ctrl)(nxt_SSL_CTX*, int cmd, long larg, void* parg);
extern int (*nxf_SSL_get_error)(const nxt_SSL*, int ret);
extern const nxt_SSL_METHOD* (*nxf_SSLv2_server_method)();
extern const nxt_SSL_METHOD* (*nxf_SSLv2_client_method)();
extern const nxt_SSL_METHOD* (*nxf_SSLv3_server_method)();
extern const nxt_SSL_METHOD* (*nxf_SSLv3_client_method)();
extern const nxt_SSL_METHOD* (*nxf_SSLv23_server_method)();
extern const nxt_SSL_METHOD* (*nxf_SSLv23_client_method)();
extern const nxt_SSL_METHOD* (*nxf_TLSv1_server_method)();
extern const nxt_SSL_METHOD* (*nxf_TLSv1_client_method)();
extern const nxt_SSL_METHOD* (*nxf_DTLSv1_method)();
extern int (*nxf_SSL_do_handshake)(nxt_SSL*);
extern int (*nxf_SSL_shutdown)(nxt_SSL*);
extern void (*nxf_SSL_CTX_set_client_CA_list)(nxt_SSL_CTX*, nxt__STACK*);
extern void (*nxf_SSL_set_connect_state)(nxt_SSL*);
extern void (*nxf_SSL_set_accept_state)(nxt_SSL*);
extern int (*nxf_SSL_library_init)();
extern nxt_X509* (*nxf_SSL_get_certificate)(const nxt_SSL*);
extern int (*nxf_SSL_CTX_load_verify_locations)(nxt_SSL_CTX*, const char* CAfile,
                                                const char* CApath);
extern void (*nxf_SSL_set_info_callback)(nxt_SSL*, nxt_info_cb);
extern int (*nxf_SSL_state)(const nxt_SSL*);
extern long (*nxf_SSL_get_verify_result)(const nxt_SSL*);
extern void (*nxf_SSL_CTX_set_tmp_rsa_callback)(nxt_SSL_CTX*, nxt_tmp_rsa_cb);
// Beyond the system's list: releasing a curve key, and server verification
// by the system's trust store and host name.
extern void (*nxf_EC_KEY_free)(nxt_EC_KEY*);
extern int (*nxf_SSL_CTX_set_default_verify_paths)(nxt_SSL_CTX*);
extern int (*nxf_SSL_set1_host)(nxt_SSL*, const char* hostname);
struct nxt_BN_CTX;
extern nxt_BIGNUM* (*nxf_BN_new)();
extern void (*nxf_BN_clear_free)(nxt_BIGNUM*);
extern nxt_BIGNUM* (*nxf_BN_bin2bn)(const unsigned char* s, int len, nxt_BIGNUM* ret);
extern int (*nxf_BN_bn2binpad)(const nxt_BIGNUM* a, unsigned char* to, int tolen);
extern nxt_BN_CTX* (*nxf_BN_CTX_new)();
extern void (*nxf_BN_CTX_free)(nxt_BN_CTX*);
extern int (*nxf_BN_mod_exp_mont_consttime)(nxt_BIGNUM* rr, const nxt_BIGNUM* a, const nxt_BIGNUM* p,
                                            const nxt_BIGNUM* m, nxt_BN_CTX* ctx, void* in_mont);
extern const nxt_EVP_CIPHER* (*nxf_EVP_aes_256_cbc)();

// ---- Interfaces -----------------------------------------------------------------

/// Number of entry points of the system's list (crypto library, TLS library).
inline constexpr int SSLCryptoEntryPoints = 69;
inline constexpr int SSLTLSEntryPoints = 53;
/// Entry points bound beyond the system's list (see the module's head).
inline constexpr int SSLExtraEntryPoints = 11;

/// Loads both libraries and binds every entry point. Returns true at once
/// when an earlier call bound everything and both are still loaded. Tries
/// `SSLLibraryPath` first (when set), then the normal library search; logs
/// "Cannot load library: <file>" through the error log for each library
/// that stays missing (TLS library first). True only when both libraries are
/// loaded and every entry point that has an OpenSSL 3 form (see the table
/// above) was found; a missing entry point is not logged, and then no
/// variable stays bound.
bool InitSSLUnit();
/// The same as `InitSSLUnit`; the entry used by the TLS session layer.
bool SSLLoad();
/// Frees both libraries that are loaded, forgets their handles and clears
/// every function variable (so `nxf_CRYPTO_set_locking_callback` is null
/// afterwards).
void SSLUnload();
/// The close-down of the module: `SSLUnload`, then the three name strings are
/// cleared.
void DoneSSLUnit();

/// `BIO_ctrl(bio, 1, 0, nullptr)`, the library's reset control. 0 when the
/// binding is not loaded.
long nxf_BIO_reset(nxt_BIO* bio);

}  // namespace SSLUnit
