/*
 * Loads OpenSSL's TLS and crypto libraries at run time and fills a set of function pointers with
 * their entry points. InitSSLUnit loads both libraries, trying SSLLibraryPath first when it is
 * set; BindAll then walks the EntryPoints table, looks up each symbol and stores its address.
 * SSLUnload clears the pointers and frees the libraries. Binding is all or nothing, except that
 * rows without a symbol leave their pointers null. BindLock covers loading and unloading but not
 * calls through the pointers, so bind before the first use and unload only when no thread is still
 * using the libraries.
 */
#include "core/SSLUnit.h"

#include <cstdint>
#include <mutex>
#include <type_traits>

#include "Components/Lib/ErrorLogUnit.h"

namespace SSLUnit {

// Folder that InitSSLUnit tries first. When it is empty, or does not yield both libraries, they
// are loaded without it. It is read only while binding, so a change made after a successful
// binding has no effect until SSLUnload has run.
std::string SSLLibraryPath;
// Both names carry major version 3 because the table asks for symbols that OpenSSL 1.1 does not
// export, such as EVP_PKEY_get_bits and SSL_get1_peer_certificate. With such an older library
// BindAll fails and leaves nothing bound. The names are read at each load, so other ones must be
// set before InitSSLUnit.
std::string cSSLEAY32 = "libssl.so.3";
std::string cLIBEAY32 = "libcrypto.so.3";
// Null means not loaded. A set handle does not prove that the pointers can be called: after a
// failed BindAll both handles are still set while the pointers are null. Rely on the result of
// InitSSLUnit instead.
rtl::HMODULE hLIBSSL32 = nullptr;
rtl::HMODULE hLIBEAY32 = nullptr;

// Each definition takes its type from the earlier declaration of the same name, so a signature is
// written in one place only. A new entry point needs that declaration, a definition here, a row in
// EntryPoints and a change to the counts checked by the static_assert. The sk_ pointers are bound
// to symbols with an OPENSSL_ prefix, the names under which the library exports them.
decltype(nxf_sk_num) nxf_sk_num = nullptr;
decltype(nxf_sk_value) nxf_sk_value = nullptr;
decltype(nxf_sk_new_null) nxf_sk_new_null = nullptr;
decltype(nxf_sk_free) nxf_sk_free = nullptr;
decltype(nxf_sk_push) nxf_sk_push = nullptr;
// OpenSSL 3 does its own locking and exports none of the three CRYPTO_ calls, so their rows have
// no symbol and binding leaves these pointers null. Test them before installing callbacks.
decltype(nxf_CRYPTO_num_locks) nxf_CRYPTO_num_locks = nullptr;
decltype(nxf_CRYPTO_set_locking_callback) nxf_CRYPTO_set_locking_callback = nullptr;
decltype(nxf_CRYPTO_set_id_callback) nxf_CRYPTO_set_id_callback = nullptr;
decltype(nxf_BIO_s_file) nxf_BIO_s_file = nullptr;
decltype(nxf_BIO_new_file) nxf_BIO_new_file = nullptr;
decltype(nxf_BIO_new) nxf_BIO_new = nullptr;
decltype(nxf_BIO_free) nxf_BIO_free = nullptr;
decltype(nxf_BIO_read) nxf_BIO_read = nullptr;
decltype(nxf_BIO_write) nxf_BIO_write = nullptr;
decltype(nxf_BIO_puts) nxf_BIO_puts = nullptr;
// Also the route to operations that OpenSSL offers only as macros over BIO_ctrl; nxf_BIO_reset
// goes through this pointer.
decltype(nxf_BIO_ctrl) nxf_BIO_ctrl = nullptr;
decltype(nxf_BIO_s_mem) nxf_BIO_s_mem = nullptr;
decltype(nxf_ERR_load_BIO_strings) nxf_ERR_load_BIO_strings = nullptr;
decltype(nxf_ASN1_INTEGER_set) nxf_ASN1_INTEGER_set = nullptr;
// Deprecated in OpenSSL 3, as are the other RSA_ and EC_KEY_ functions bound here. Their rows name
// a symbol, so a library built without deprecated functions fails the whole binding and not just
// these calls.
decltype(nxf_RSA_generate_key) nxf_RSA_generate_key = nullptr;
decltype(nxf_RSA_free) nxf_RSA_free = nullptr;
decltype(nxf_RSA_print) nxf_RSA_print = nullptr;
decltype(nxf_OBJ_obj2nid) nxf_OBJ_obj2nid = nullptr;
decltype(nxf_EVP_sha1) nxf_EVP_sha1 = nullptr;
decltype(nxf_EVP_sha256) nxf_EVP_sha256 = nullptr;
decltype(nxf_EVP_des_ede3_cbc) nxf_EVP_des_ede3_cbc = nullptr;
// Receives the adapter AddAllAlgorithmsNoConf and not a library address: in OpenSSL 3 this call is
// a macro over OPENSSL_init_crypto, so there is no symbol of its own to look up.
decltype(nxf_OPENSSL_add_all_algorithms_noconf) nxf_OPENSSL_add_all_algorithms_noconf = nullptr;
decltype(nxf_EVP_PKEY_bits) nxf_EVP_PKEY_bits = nullptr;
decltype(nxf_EVP_PKEY_set1_RSA) nxf_EVP_PKEY_set1_RSA = nullptr;
decltype(nxf_EVP_PKEY_new) nxf_EVP_PKEY_new = nullptr;
decltype(nxf_EVP_PKEY_free) nxf_EVP_PKEY_free = nullptr;
decltype(nxf_EC_KEY_new_by_curve_name) nxf_EC_KEY_new_by_curve_name = nullptr;
decltype(nxf_d2i_PKCS7_bio) nxf_d2i_PKCS7_bio = nullptr;
decltype(nxf_PKCS7_free) nxf_PKCS7_free = nullptr;
decltype(nxf_PKCS7_sign) nxf_PKCS7_sign = nullptr;
decltype(nxf_PKCS7_encrypt) nxf_PKCS7_encrypt = nullptr;
decltype(nxf_PKCS7_decrypt) nxf_PKCS7_decrypt = nullptr;
decltype(nxf_SMIME_write_PKCS7) nxf_SMIME_write_PKCS7 = nullptr;
decltype(nxf_SMIME_read_PKCS7) nxf_SMIME_read_PKCS7 = nullptr;
decltype(nxf_X509_verify_cert_error_string) nxf_X509_verify_cert_error_string = nullptr;
decltype(nxf_X509_sign) nxf_X509_sign = nullptr;
decltype(nxf_X509_digest) nxf_X509_digest = nullptr;
decltype(nxf_X509_gmtime_adj) nxf_X509_gmtime_adj = nullptr;
decltype(nxf_X509_to_X509_REQ) nxf_X509_to_X509_REQ = nullptr;
decltype(nxf_X509_REQ_to_X509) nxf_X509_REQ_to_X509 = nullptr;
decltype(nxf_X509_REQ_free) nxf_X509_REQ_free = nullptr;
decltype(nxf_X509_new) nxf_X509_new = nullptr;
decltype(nxf_X509_free) nxf_X509_free = nullptr;
decltype(nxf_X509_NAME_oneline) nxf_X509_NAME_oneline = nullptr;
decltype(nxf_X509_get_serialNumber) nxf_X509_get_serialNumber = nullptr;
decltype(nxf_X509_set_issuer_name) nxf_X509_set_issuer_name = nullptr;
decltype(nxf_X509_get_issuer_name) nxf_X509_get_issuer_name = nullptr;
decltype(nxf_X509_get_subject_name) nxf_X509_get_subject_name = nullptr;
// Bound to X509_set1_notBefore, which copies the time it is given, so the caller still owns its
// time object and has to free it. The notAfter pointer follows the same rule.
decltype(nxf_X509_set_notBefore) nxf_X509_set_notBefore = nullptr;
decltype(nxf_X509_set_notAfter) nxf_X509_set_notAfter = nullptr;
decltype(nxf_X509_set_pubkey) nxf_X509_set_pubkey = nullptr;
decltype(nxf_X509_get_pubkey) nxf_X509_get_pubkey = nullptr;
// Receives the adapter NameHash, because the exported X509_NAME_hash_ex takes three more arguments
// than callers of this pointer pass.
decltype(nxf_X509_NAME_hash) nxf_X509_NAME_hash = nullptr;
decltype(nxf_X509_NAME_get_text_by_NID) nxf_X509_NAME_get_text_by_NID = nullptr;
decltype(nxf_X509_NAME_add_entry_by_txt) nxf_X509_NAME_add_entry_by_txt = nullptr;
decltype(nxf_PEM_read_bio_X509) nxf_PEM_read_bio_X509 = nullptr;
decltype(nxf_PEM_write_bio_X509) nxf_PEM_write_bio_X509 = nullptr;
decltype(nxf_PEM_read_bio_X509_AUX) nxf_PEM_read_bio_X509_AUX = nullptr;
decltype(nxf_PEM_read_bio_X509_REQ) nxf_PEM_read_bio_X509_REQ = nullptr;
decltype(nxf_PEM_write_bio_X509_REQ) nxf_PEM_write_bio_X509_REQ = nullptr;
decltype(nxf_PEM_write_bio_X509_CRL) nxf_PEM_write_bio_X509_CRL = nullptr;
decltype(nxf_PEM_read_bio_PKCS7) nxf_PEM_read_bio_PKCS7 = nullptr;
decltype(nxf_PEM_read_bio_PrivateKey) nxf_PEM_read_bio_PrivateKey = nullptr;
decltype(nxf_PEM_write_bio_PrivateKey) nxf_PEM_write_bio_PrivateKey = nullptr;
decltype(nxf_SSL_set_msg_callback) nxf_SSL_set_msg_callback = nullptr;
decltype(nxf_SSL_export_keying_material) nxf_SSL_export_keying_material = nullptr;
decltype(nxf_SSL_set_tlsext_use_srtp) nxf_SSL_set_tlsext_use_srtp = nullptr;
decltype(nxf_SSL_get_selected_srtp_profile) nxf_SSL_get_selected_srtp_profile = nullptr;
decltype(nxf_SSL_CTX_set_cipher_list) nxf_SSL_CTX_set_cipher_list = nullptr;
decltype(nxf_SSL_CTX_new) nxf_SSL_CTX_new = nullptr;
decltype(nxf_SSL_CTX_free) nxf_SSL_CTX_free = nullptr;
decltype(nxf_SSL_get_fd) nxf_SSL_get_fd = nullptr;
decltype(nxf_SSL_pending) nxf_SSL_pending = nullptr;
decltype(nxf_SSL_set_fd) nxf_SSL_set_fd = nullptr;
decltype(nxf_SSL_set_bio) nxf_SSL_set_bio = nullptr;
decltype(nxf_SSL_set_verify) nxf_SSL_set_verify = nullptr;
decltype(nxf_SSL_CTX_use_RSAPrivateKey_file) nxf_SSL_CTX_use_RSAPrivateKey_file = nullptr;
decltype(nxf_SSL_CTX_use_PrivateKey_file) nxf_SSL_CTX_use_PrivateKey_file = nullptr;
decltype(nxf_SSL_CTX_use_certificate_file) nxf_SSL_CTX_use_certificate_file = nullptr;
decltype(nxf_SSL_CTX_use_certificate_chain_file) nxf_SSL_CTX_use_certificate_chain_file = nullptr;
decltype(nxf_SSL_load_client_CA_file) nxf_SSL_load_client_CA_file = nullptr;
decltype(nxf_SSL_load_error_strings) nxf_SSL_load_error_strings = nullptr;
decltype(nxf_SSL_state_string_long) nxf_SSL_state_string_long = nullptr;
// Bound to SSL_get1_peer_certificate, so a non-null result holds its own reference. Release it
// with nxf_X509_free, or each call leaks a certificate.
decltype(nxf_SSL_get_peer_certificate) nxf_SSL_get_peer_certificate = nullptr;
decltype(nxf_SSL_CTX_set_verify) nxf_SSL_CTX_set_verify = nullptr;
decltype(nxf_SSL_CTX_check_private_key) nxf_SSL_CTX_check_private_key = nullptr;
decltype(nxf_SSL_CTX_set_session_id_context) nxf_SSL_CTX_set_session_id_context = nullptr;
decltype(nxf_SSL_new) nxf_SSL_new = nullptr;
decltype(nxf_SSL_free) nxf_SSL_free = nullptr;
decltype(nxf_SSL_accept) nxf_SSL_accept = nullptr;
decltype(nxf_SSL_connect) nxf_SSL_connect = nullptr;
decltype(nxf_SSL_read) nxf_SSL_read = nullptr;
decltype(nxf_SSL_write) nxf_SSL_write = nullptr;
decltype(nxf_SSL_ctrl) nxf_SSL_ctrl = nullptr;
decltype(nxf_SSL_CTX_ctrl) nxf_SSL_CTX_ctrl = nullptr;
decltype(nxf_SSL_get_error) nxf_SSL_get_error = nullptr;
// The SSLv2 and SSLv3 pointers have no symbol in the table and stay null even after a successful
// binding. Code that picks a method by protocol must test them before the call.
decltype(nxf_SSLv2_server_method) nxf_SSLv2_server_method = nullptr;
decltype(nxf_SSLv2_client_method) nxf_SSLv2_client_method = nullptr;
decltype(nxf_SSLv3_server_method) nxf_SSLv3_server_method = nullptr;
decltype(nxf_SSLv3_client_method) nxf_SSLv3_client_method = nullptr;
// In spite of the name, bound to TLS_server_method, and its client twin to TLS_client_method.
// These negotiate the protocol version with the peer, where the TLSv1 methods below are fixed to
// TLS 1.0.
decltype(nxf_SSLv23_server_method) nxf_SSLv23_server_method = nullptr;
decltype(nxf_SSLv23_client_method) nxf_SSLv23_client_method = nullptr;
decltype(nxf_TLSv1_server_method) nxf_TLSv1_server_method = nullptr;
decltype(nxf_TLSv1_client_method) nxf_TLSv1_client_method = nullptr;
decltype(nxf_DTLSv1_method) nxf_DTLSv1_method = nullptr;
decltype(nxf_SSL_do_handshake) nxf_SSL_do_handshake = nullptr;
decltype(nxf_SSL_shutdown) nxf_SSL_shutdown = nullptr;
decltype(nxf_SSL_CTX_set_client_CA_list) nxf_SSL_CTX_set_client_CA_list = nullptr;
decltype(nxf_SSL_set_connect_state) nxf_SSL_set_connect_state = nullptr;
decltype(nxf_SSL_set_accept_state) nxf_SSL_set_accept_state = nullptr;
decltype(nxf_SSL_library_init) nxf_SSL_library_init = nullptr;
decltype(nxf_SSL_get_certificate) nxf_SSL_get_certificate = nullptr;
decltype(nxf_SSL_CTX_load_verify_locations) nxf_SSL_CTX_load_verify_locations = nullptr;
decltype(nxf_SSL_set_info_callback) nxf_SSL_set_info_callback = nullptr;
// Bound to SSL_get_state, whose result is a handshake state of the newer library. Its numbers are
// not those of the SSL_ST_ constants used with old releases, so do not compare it with them.
decltype(nxf_SSL_state) nxf_SSL_state = nullptr;
decltype(nxf_SSL_get_verify_result) nxf_SSL_get_verify_result = nullptr;
// Another row without a symbol: OpenSSL 3 has no temporary RSA keys to ask a callback for, so this
// stays null after binding.
decltype(nxf_SSL_CTX_set_tmp_rsa_callback) nxf_SSL_CTX_set_tmp_rsa_callback = nullptr;
decltype(nxf_EC_KEY_free) nxf_EC_KEY_free = nullptr;
decltype(nxf_SSL_CTX_set_default_verify_paths) nxf_SSL_CTX_set_default_verify_paths = nullptr;
// Sets the name that the peer's certificate is checked against during verification, so it has to
// be called before the handshake starts.
decltype(nxf_SSL_set1_host) nxf_SSL_set1_host = nullptr;
decltype(nxf_BN_new) nxf_BN_new = nullptr;
decltype(nxf_BN_clear_free) nxf_BN_clear_free = nullptr;
decltype(nxf_BN_bin2bn) nxf_BN_bin2bn = nullptr;
decltype(nxf_BN_bn2binpad) nxf_BN_bn2binpad = nullptr;
decltype(nxf_BN_CTX_new) nxf_BN_CTX_new = nullptr;
decltype(nxf_BN_CTX_free) nxf_BN_CTX_free = nullptr;
decltype(nxf_BN_mod_exp_mont_consttime) nxf_BN_mod_exp_mont_consttime = nullptr;
decltype(nxf_EVP_aes_256_cbc) nxf_EVP_aes_256_cbc = nullptr;

namespace {

// Flags of the library's initialisation calls (OPENSSL_init_crypto and
// OPENSSL_init_ssl).
constexpr uint64_t InitLoadCryptoStrings = 0x00000002;
// Option bits are combined with OR: ciphers and digests together give 0x4 | 0x8 = 0xC, the value
// AddAllAlgorithmsNoConf passes.
constexpr uint64_t InitAddAllCiphers = 0x00000004;
constexpr uint64_t InitAddAllDigests = 0x00000008;
constexpr uint64_t InitLoadSSLStrings = 0x00200000;

/// The library's reset control of BIO_ctrl.
constexpr int BioCtrlReset = 1;

// Successor entry points reached only through the adapters below.
int (*InitCrypto)(uint64_t opts, const void* settings) = nullptr;
// Shared by LoadErrorStrings and LibraryInit. Both of their rows look up OPENSSL_init_ssl, so the
// second one stores the same address again. Clearing either row nulls it for both adapters, which
// fits only because Clear is always run over the whole table.
int (*InitSSL)(uint64_t opts, const void* settings) = nullptr;
unsigned long (*NameHashEx)(const nxt_X509_NAME* x, void* libctx, const char* propq,
                            int* ok) = nullptr;

// Calls InitCrypto without a null test. That holds because the adapter is reached through its
// public pointer, which is set and cleared together with InitCrypto; do not call it directly. The
// same goes for the three adapters that follow.
void AddAllAlgorithmsNoConf() { InitCrypto(InitAddAllCiphers | InitAddAllDigests, nullptr); }
// The null arguments select the default library context and no property query, and ask for no
// separate success flag, so the caller gets just the hash, as from OpenSSL's own one-argument
// macro.
unsigned long NameHash(const nxt_X509_NAME* x) { return NameHashEx(x, nullptr, nullptr, nullptr); }
// Passes 0x00200000 | 0x00000002 = 0x00200002. Both bits are needed because a failing TLS call can
// also queue errors raised in the crypto library, and those have their own texts.
void LoadErrorStrings() { InitSSL(InitLoadSSLStrings | InitLoadCryptoStrings, nullptr); }
// Passes no option bits, which asks for the library's default set-up, and hands its result on: 1
// for success, 0 for failure.
int LibraryInit() { return InitSSL(0, nullptr); }

// Taking the variable itself as template argument yields one plain function per pointer. All of
// them share the type void(void*), so a table row can hold them although the variables differ in
// type. The cast takes its target type from the variable, and nothing checks that the symbol
// really has that signature: a wrong Symbol in a row compiles and binds, and shows only when the
// pointer is called.
template <auto& Var>
void Store(void* Address) {
  Var = reinterpret_cast<std::remove_reference_t<decltype(Var)>>(Address);
}
// Counterpart of Store. It touches only the variable and not the library, so it can run when
// nothing is loaded, as happens on the first InitSSLUnit.
template <auto& Var>
void Reset() {
  Var = nullptr;
}

// The found address goes to InitCrypto and the public pointer gets the adapter. InitCrypto is
// filled first, so during binding the public pointer is not set before its target is.
void StoreAddAllAlgorithms(void* Address) {
  Store<InitCrypto>(Address);
  nxf_OPENSSL_add_all_algorithms_noconf = AddAllAlgorithmsNoConf;
}
// Both have to go together: a public pointer left set would lead into an adapter that calls
// through null.
void ResetAddAllAlgorithms() {
  InitCrypto = nullptr;
  nxf_OPENSSL_add_all_algorithms_noconf = nullptr;
}
// Same pattern as StoreAddAllAlgorithms: the library address is kept in NameHashEx, and callers
// see the one-argument NameHash.
void StoreNameHash(void* Address) {
  Store<NameHashEx>(Address);
  nxf_X509_NAME_hash = NameHash;
}
void ResetNameHash() {
  NameHashEx = nullptr;
  nxf_X509_NAME_hash = nullptr;
}
// Writes the shared InitSSL. StoreLibraryInit writes it again later in the same pass, with the
// address of the same symbol.
void StoreLoadErrorStrings(void* Address) {
  Store<InitSSL>(Address);
  nxf_SSL_load_error_strings = LoadErrorStrings;
}
// Also takes the target away from LibraryInit, so ResetLibraryInit has to run in the same pass, as
// it does in both clearing loops.
void ResetLoadErrorStrings() {
  InitSSL = nullptr;
  nxf_SSL_load_error_strings = nullptr;
}
void StoreLibraryInit(void* Address) {
  Store<InitSSL>(Address);
  nxf_SSL_library_init = LibraryInit;
}
void ResetLibraryInit() {
  InitSSL = nullptr;
  nxf_SSL_library_init = nullptr;
}

// Tells BindAll which of the two handles to search: lbCrypto goes to hLIBEAY32, lbTLS to
// hLIBSSL32.
enum TLibrary { lbCrypto, lbTLS };

/// One entry point: the name the system calls it by, its library, the
/// symbol OpenSSL 3 exports for it (nullptr: none, the variable stays null),
/// and how its variable is filled and cleared.
struct TEntryPoint {
  const char* Name;
  // Read from the row and not derived from its place in the table, because the last rows mix both
  // libraries: EC_KEY_free belongs to the crypto library but follows the TLS block.
  TLibrary Library;
  // The only name that is looked up. It can differ from Name where OpenSSL 3 renamed a function or
  // kept it just as a macro: SSL_state is found as SSL_get_state, EVP_PKEY_bits as
  // EVP_PKEY_get_bits.
  const char* Symbol;
  // Null exactly in the rows whose Symbol is null. BindAll skips those before it gets to this
  // call, so a new row must set both or neither.
  void (*Assign)(void* Address);
  // Must be set in every row, also in those without a symbol, since the clearing loops call it
  // without a test.
  void (*Clear)();
};

// In binding order: the crypto library's entry points, then the TLS
// library's, then those beyond the system's list.
const TEntryPoint EntryPoints[] = {
    {"sk_num", lbCrypto, "OPENSSL_sk_num", Store<nxf_sk_num>, Reset<nxf_sk_num>},
    {"sk_value", lbCrypto, "OPENSSL_sk_value", Store<nxf_sk_value>, Reset<nxf_sk_value>},
    {"sk_new_null", lbCrypto, "OPENSSL_sk_new_null", Store<nxf_sk_new_null>, Reset<nxf_sk_new_null>},
    {"sk_free", lbCrypto, "OPENSSL_sk_free", Store<nxf_sk_free>, Reset<nxf_sk_free>},
    {"sk_push", lbCrypto, "OPENSSL_sk_push", Store<nxf_sk_push>, Reset<nxf_sk_push>},
    {"CRYPTO_num_locks", lbCrypto, nullptr, nullptr, Reset<nxf_CRYPTO_num_locks>},
    {"CRYPTO_set_locking_callback", lbCrypto, nullptr, nullptr, Reset<nxf_CRYPTO_set_locking_callback>},
    {"CRYPTO_set_id_callback", lbCrypto, nullptr, nullptr, Reset<nxf_CRYPTO_set_id_callback>},
    {"BIO_s_file", lbCrypto, "BIO_s_file", Store<nxf_BIO_s_file>, Reset<nxf_BIO_s_file>},
    {"BIO_new_file", lbCrypto, "BIO_new_file", Store<nxf_BIO_new_file>, Reset<nxf_BIO_new_file>},
    {"BIO_new", lbCrypto, "BIO_new", Store<nxf_BIO_new>, Reset<nxf_BIO_new>},
    {"BIO_free", lbCrypto, "BIO_free", Store<nxf_BIO_free>, Reset<nxf_BIO_free>},
    {"BIO_read", lbCrypto, "BIO_read", Store<nxf_BIO_read>, Reset<nxf_BIO_read>},
    {"BIO_write", lbCrypto, "BIO_write", Store<nxf_BIO_write>, Reset<nxf_BIO_write>},
    {"BIO_puts", lbCrypto, "BIO_puts", Store<nxf_BIO_puts>, Reset<nxf_BIO_puts>},
    {"BIO_ctrl", lbCrypto, "BIO_ctrl", Store<nxf_BIO_ctrl>, Reset<nxf_BIO_ctrl>},
    {"BIO_s_mem", lbCrypto, "BIO_s_mem", Store<nxf_BIO_s_mem>, Reset<nxf_BIO_s_mem>},
    {"ERR_load_BIO_strings", lbCrypto, "ERR_load_BIO_strings", Store<nxf_ERR_load_BIO_strings>, Reset<nxf_ERR_load_BIO_strings>},
    {"ASN1_INTEGER_set", lbCrypto, "ASN1_INTEGER_set", Store<nxf_ASN1_INTEGER_set>, Reset<nxf_ASN1_INTEGER_set>},
    {"RSA_generate_key", lbCrypto, "RSA_generate_key", Store<nxf_RSA_generate_key>, Reset<nxf_RSA_generate_key>},
    {"RSA_free", lbCrypto, "RSA_free", Store<nxf_RSA_free>, Reset<nxf_RSA_free>},
    {"RSA_print", lbCrypto, "RSA_print", Store<nxf_RSA_print>, Reset<nxf_RSA_print>},
    {"OBJ_obj2nid", lbCrypto, "OBJ_obj2nid", Store<nxf_OBJ_obj2nid>, Reset<nxf_OBJ_obj2nid>},
    {"EVP_sha1", lbCrypto, "EVP_sha1", Store<nxf_EVP_sha1>, Reset<nxf_EVP_sha1>},
    {"EVP_sha256", lbCrypto, "EVP_sha256", Store<nxf_EVP_sha256>, Reset<nxf_EVP_sha256>},
    {"EVP_des_ede3_cbc", lbCrypto, "EVP_des_ede3_cbc", Store<nxf_EVP_des_ede3_cbc>, Reset<nxf_EVP_des_ede3_cbc>},
    {"OPENSSL_add_all_algorithms_noconf", lbCrypto, "OPENSSL_init_crypto", StoreAddAllAlgorithms, ResetAddAllAlgorithms},
    {"EVP_PKEY_bits", lbCrypto, "EVP_PKEY_get_bits", Store<nxf_EVP_PKEY_bits>, Reset<nxf_EVP_PKEY_bits>},
    {"EVP_PKEY_set1_RSA", lbCrypto, "EVP_PKEY_set1_RSA", Store<nxf_EVP_PKEY_set1_RSA>, Reset<nxf_EVP_PKEY_set1_RSA>},
    {"EVP_PKEY_new", lbCrypto, "EVP_PKEY_new", Store<nxf_EVP_PKEY_new>, Reset<nxf_EVP_PKEY_new>},
    {"EVP_PKEY_free", lbCrypto, "EVP_PKEY_free", Store<nxf_EVP_PKEY_free>, Reset<nxf_EVP_PKEY_free>},
    {"EC_KEY_new_by_curve_name", lbCrypto, "EC_KEY_new_by_curve_name", Store<nxf_EC_KEY_new_by_curve_name>, Reset<nxf_EC_KEY_new_by_curve_name>},
    {"d2i_PKCS7_bio", lbCrypto, "d2i_PKCS7_bio", Store<nxf_d2i_PKCS7_bio>, Reset<nxf_d2i_PKCS7_bio>},
    {"PKCS7_free", lbCrypto, "PKCS7_free", Store<nxf_PKCS7_free>, Reset<nxf_PKCS7_free>},
    {"PKCS7_sign", lbCrypto, "PKCS7_sign", Store<nxf_PKCS7_sign>, Reset<nxf_PKCS7_sign>},
    {"PKCS7_encrypt", lbCrypto, "PKCS7_encrypt", Store<nxf_PKCS7_encrypt>, Reset<nxf_PKCS7_encrypt>},
    {"PKCS7_decrypt", lbCrypto, "PKCS7_decrypt", Store<nxf_PKCS7_decrypt>, Reset<nxf_PKCS7_decrypt>},
    {"SMIME_write_PKCS7", lbCrypto, "SMIME_write_PKCS7", Store<nxf_SMIME_write_PKCS7>, Reset<nxf_SMIME_write_PKCS7>},
    {"SMIME_read_PKCS7", lbCrypto, "SMIME_read_PKCS7", Store<nxf_SMIME_read_PKCS7>, Reset<nxf_SMIME_read_PKCS7>},
    {"X509_verify_cert_error_string", lbCrypto, "X509_verify_cert_error_string", Store<nxf_X509_verify_cert_error_string>, Reset<nxf_X509_verify_cert_error_string>},
    {"X509_sign", lbCrypto, "X509_sign", Store<nxf_X509_sign>, Reset<nxf_X509_sign>},
    {"X509_digest", lbCrypto, "X509_digest", Store<nxf_X509_digest>, Reset<nxf_X509_digest>},
    {"X509_gmtime_adj", lbCrypto, "X509_gmtime_adj", Store<nxf_X509_gmtime_adj>, Reset<nxf_X509_gmtime_adj>},
    {"X509_to_X509_REQ", lbCrypto, "X509_to_X509_REQ", Store<nxf_X509_to_X509_REQ>, Reset<nxf_X509_to_X509_REQ>},
    {"X509_REQ_to_X509", lbCrypto, "X509_REQ_to_X509", Store<nxf_X509_REQ_to_X509>, Reset<nxf_X509_REQ_to_X509>},
    {"X509_REQ_free", lbCrypto, "X509_REQ_free", Store<nxf_X509_REQ_free>, Reset<nxf_X509_REQ_free>},
    {"X509_new", lbCrypto, "X509_new", Store<nxf_X509_new>, Reset<nxf_X509_new>},
    {"X509_free", lbCrypto, "X509_free", Store<nxf_X509_free>, Reset<nxf_X509_free>},
    {"X509_NAME_oneline", lbCrypto, "X509_NAME_oneline", Store<nxf_X509_NAME_oneline>, Reset<nxf_X509_NAME_oneline>},
    {"X509_get_serialNumber", lbCrypto, "X509_get_serialNumber", Store<nxf_X509_get_serialNumber>, Reset<nxf_X509_get_serialNumber>},
    {"X509_set_issuer_name", lbCrypto, "X509_set_issuer_name", Store<nxf_X509_set_issuer_name>, Reset<nxf_X509_set_issuer_name>},
    {"X509_get_issuer_name", lbCrypto, "X509_get_issuer_name", Store<nxf_X509_get_issuer_name>, Reset<nxf_X509_get_issuer_name>},
    {"X509_get_subject_name", lbCrypto, "X509_get_subject_name", Store<nxf_X509_get_subject_name>, Reset<nxf_X509_get_subject_name>},
    {"X509_set_notBefore", lbCrypto, "X509_set1_notBefore", Store<nxf_X509_set_notBefore>, Reset<nxf_X509_set_notBefore>},
    {"X509_set_notAfter", lbCrypto, "X509_set1_notAfter", Store<nxf_X509_set_notAfter>, Reset<nxf_X509_set_notAfter>},
    {"X509_set_pubkey", lbCrypto, "X509_set_pubkey", Store<nxf_X509_set_pubkey>, Reset<nxf_X509_set_pubkey>},
    {"X509_get_pubkey", lbCrypto, "X509_get_pubkey", Store<nxf_X509_get_pubkey>, Reset<nxf_X509_get_pubkey>},
    {"X509_NAME_hash", lbCrypto, "X509_NAME_hash_ex", StoreNameHash, ResetNameHash},
    {"X509_NAME_get_text_by_NID", lbCrypto, "X509_NAME_get_text_by_NID", Store<nxf_X509_NAME_get_text_by_NID>, Reset<nxf_X509_NAME_get_text_by_NID>},
    {"X509_NAME_add_entry_by_txt", lbCrypto, "X509_NAME_add_entry_by_txt", Store<nxf_X509_NAME_add_entry_by_txt>, Reset<nxf_X509_NAME_add_entry_by_txt>},
    {"PEM_read_bio_X509", lbCrypto, "PEM_read_bio_X509", Store<nxf_PEM_read_bio_X509>, Reset<nxf_PEM_read_bio_X509>},
    {"PEM_write_bio_X509", lbCrypto, "PEM_write_bio_X509", Store<nxf_PEM_write_bio_X509>, Reset<nxf_PEM_write_bio_X509>},
    {"PEM_read_bio_X509_AUX", lbCrypto, "PEM_read_bio_X509_AUX", Store<nxf_PEM_read_bio_X509_AUX>, Reset<nxf_PEM_read_bio_X509_AUX>},
    {"PEM_read_bio_X509_REQ", lbCrypto, "PEM_read_bio_X509_REQ", Store<nxf_PEM_read_bio_X509_REQ>, Reset<nxf_PEM_read_bio_X509_REQ>},
    {"PEM_write_bio_X509_REQ", lbCrypto, "PEM_write_bio_X509_REQ", Store<nxf_PEM_write_bio_X509_REQ>, Reset<nxf_PEM_write_bio_X509_REQ>},
    {"PEM_write_bio_X509_CRL", lbCrypto, "PEM_write_bio_X509_CRL", Store<nxf_PEM_write_bio_X509_CRL>, Reset<nxf_PEM_write_bio_X509_CRL>},
    {"PEM_read_bio_PKCS7", lbCrypto, "PEM_read_bio_PKCS7", Store<nxf_PEM_read_bio_PKCS7>, Reset<nxf_PEM_read_bio_PKCS7>},
    {"PEM_read_bio_PrivateKey", lbCrypto, "PEM_read_bio_PrivateKey", Store<nxf_PEM_read_bio_PrivateKey>, Reset<nxf_PEM_read_bio_PrivateKey>},
    {"PEM_write_bio_PrivateKey", lbCrypto, "PEM_write_bio_PrivateKey", Store<nxf_PEM_write_bio_PrivateKey>, Reset<nxf_PEM_write_bio_PrivateKey>},
    {"SSL_set_msg_callback", lbTLS, "SSL_set_msg_callback", Store<nxf_SSL_set_msg_callback>, Reset<nxf_SSL_set_msg_callback>},
    {"SSL_export_keying_material", lbTLS, "SSL_export_keying_material", Store<nxf_SSL_export_keying_material>, Reset<nxf_SSL_export_keying_material>},
    {"SSL_set_tlsext_use_srtp", lbTLS, "SSL_set_tlsext_use_srtp", Store<nxf_SSL_set_tlsext_use_srtp>, Reset<nxf_SSL_set_tlsext_use_srtp>},
    {"SSL_get_selected_srtp_profile", lbTLS, "SSL_get_selected_srtp_profile", Store<nxf_SSL_get_selected_srtp_profile>, Reset<nxf_SSL_get_selected_srtp_profile>},
    {"SSL_CTX_set_cipher_list", lbTLS, "SSL_CTX_set_cipher_list", Store<nxf_SSL_CTX_set_cipher_list>, Reset<nxf_SSL_CTX_set_cipher_list>},
    {"SSL_CTX_new", lbTLS, "SSL_CTX_new", Store<nxf_SSL_CTX_new>, Reset<nxf_SSL_CTX_new>},
    {"SSL_CTX_free", lbTLS, "SSL_CTX_free", Store<nxf_SSL_CTX_free>, Reset<nxf_SSL_CTX_free>},
    {"SSL_get_fd", lbTLS, "SSL_get_fd", Store<nxf_SSL_get_fd>, Reset<nxf_SSL_get_fd>},
    {"SSL_pending", lbTLS, "SSL_pending", Store<nxf_SSL_pending>, Reset<nxf_SSL_pending>},
    {"SSL_set_fd", lbTLS, "SSL_set_fd", Store<nxf_SSL_set_fd>, Reset<nxf_SSL_set_fd>},
    {"SSL_set_bio", lbTLS, "SSL_set_bio", Store<nxf_SSL_set_bio>, Reset<nxf_SSL_set_bio>},
    {"SSL_set_verify", lbTLS, "SSL_set_verify", Store<nxf_SSL_set_verify>, Reset<nxf_SSL_set_verify>},
    {"SSL_CTX_use_RSAPrivateKey_file", lbTLS, "SSL_CTX_use_RSAPrivateKey_file", Store<nxf_SSL_CTX_use_RSAPrivateKey_file>, Reset<nxf_SSL_CTX_use_RSAPrivateKey_file>},
    {"SSL_CTX_use_PrivateKey_file", lbTLS, "SSL_CTX_use_PrivateKey_file", Store<nxf_SSL_CTX_use_PrivateKey_file>, Reset<nxf_SSL_CTX_use_PrivateKey_file>},
    {"SSL_CTX_use_certificate_file", lbTLS, "SSL_CTX_use_certificate_file", Store<nxf_SSL_CTX_use_certificate_file>, Reset<nxf_SSL_CTX_use_certificate_file>},
    {"SSL_CTX_use_certificate_chain_file", lbTLS, "SSL_CTX_use_certificate_chain_file", Store<nxf_SSL_CTX_use_certificate_chain_file>, Reset<nxf_SSL_CTX_use_certificate_chain_file>},
    {"SSL_load_client_CA_file", lbTLS, "SSL_load_client_CA_file", Store<nxf_SSL_load_client_CA_file>, Reset<nxf_SSL_load_client_CA_file>},
    {"SSL_load_error_strings", lbTLS, "OPENSSL_init_ssl", StoreLoadErrorStrings, ResetLoadErrorStrings},
    {"SSL_state_string_long", lbTLS, "SSL_state_string_long", Store<nxf_SSL_state_string_long>, Reset<nxf_SSL_state_string_long>},
    {"SSL_get_peer_certificate", lbTLS, "SSL_get1_peer_certificate", Store<nxf_SSL_get_peer_certificate>, Reset<nxf_SSL_get_peer_certificate>},
    {"SSL_CTX_set_verify", lbTLS, "SSL_CTX_set_verify", Store<nxf_SSL_CTX_set_verify>, Reset<nxf_SSL_CTX_set_verify>},
    {"SSL_CTX_check_private_key", lbTLS, "SSL_CTX_check_private_key", Store<nxf_SSL_CTX_check_private_key>, Reset<nxf_SSL_CTX_check_private_key>},
    {"SSL_CTX_set_session_id_context", lbTLS, "SSL_CTX_set_session_id_context", Store<nxf_SSL_CTX_set_session_id_context>, Reset<nxf_SSL_CTX_set_session_id_context>},
    {"SSL_new", lbTLS, "SSL_new", Store<nxf_SSL_new>, Reset<nxf_SSL_new>},
    {"SSL_free", lbTLS, "SSL_free", Store<nxf_SSL_free>, Reset<nxf_SSL_free>},
    {"SSL_accept", lbTLS, "SSL_accept", Store<nxf_SSL_accept>, Reset<nxf_SSL_accept>},
    {"SSL_connect", lbTLS, "SSL_connect", Store<nxf_SSL_connect>, Reset<nxf_SSL_connect>},
    {"SSL_read", lbTLS, "SSL_read", Store<nxf_SSL_read>, Reset<nxf_SSL_read>},
    {"SSL_write", lbTLS, "SSL_write", Store<nxf_SSL_write>, Reset<nxf_SSL_write>},
    {"SSL_ctrl", lbTLS, "SSL_ctrl", Store<nxf_SSL_ctrl>, Reset<nxf_SSL_ctrl>},
    {"SSL_CTX_ctrl", lbTLS, "SSL_CTX_ctrl", Store<nxf_SSL_CTX_ctrl>, Reset<nxf_SSL_CTX_ctrl>},
    {"SSL_get_error", lbTLS, "SSL_get_error", Store<nxf_SSL_get_error>, Reset<nxf_SSL_get_error>},
    {"SSLv2_server_method", lbTLS, nullptr, nullptr, Reset<nxf_SSLv2_server_method>},
    {"SSLv2_client_method", lbTLS, nullptr, nullptr, Reset<nxf_SSLv2_client_method>},
    {"SSLv3_server_method", lbTLS, nullptr, nullptr, Reset<nxf_SSLv3_server_method>},
    {"SSLv3_client_method", lbTLS, nullptr, nullptr, Reset<nxf_SSLv3_client_method>},
    {"SSLv23_server_method", lbTLS, "TLS_server_method", Store<nxf_SSLv23_server_method>, Reset<nxf_SSLv23_server_method>},
    {"SSLv23_client_method", lbTLS, "TLS_client_method", Store<nxf_SSLv23_client_method>, Reset<nxf_SSLv23_client_method>},
    {"TLSv1_server_method", lbTLS, "TLSv1_server_method", Store<nxf_TLSv1_server_method>, Reset<nxf_TLSv1_server_method>},
    {"TLSv1_client_method", lbTLS, "TLSv1_client_method", Store<nxf_TLSv1_client_method>, Reset<nxf_TLSv1_client_method>},
    {"DTLSv1_method", lbTLS, "DTLSv1_method", Store<nxf_DTLSv1_method>, Reset<nxf_DTLSv1_method>},
    {"SSL_do_handshake", lbTLS, "SSL_do_handshake", Store<nxf_SSL_do_handshake>, Reset<nxf_SSL_do_handshake>},
    {"SSL_shutdown", lbTLS, "SSL_shutdown", Store<nxf_SSL_shutdown>, Reset<nxf_SSL_shutdown>},
    {"SSL_CTX_set_client_CA_list", lbTLS, "SSL_CTX_set_client_CA_list", Store<nxf_SSL_CTX_set_client_CA_list>, Reset<nxf_SSL_CTX_set_client_CA_list>},
    {"SSL_set_connect_state", lbTLS, "SSL_set_connect_state", Store<nxf_SSL_set_connect_state>, Reset<nxf_SSL_set_connect_state>},
    {"SSL_set_accept_state", lbTLS, "SSL_set_accept_state", Store<nxf_SSL_set_accept_state>, Reset<nxf_SSL_set_accept_state>},
    {"SSL_library_init", lbTLS, "OPENSSL_init_ssl", StoreLibraryInit, ResetLibraryInit},
    {"SSL_get_certificate", lbTLS, "SSL_get_certificate", Store<nxf_SSL_get_certificate>, Reset<nxf_SSL_get_certificate>},
    {"SSL_CTX_load_verify_locations", lbTLS, "SSL_CTX_load_verify_locations", Store<nxf_SSL_CTX_load_verify_locations>, Reset<nxf_SSL_CTX_load_verify_locations>},
    {"SSL_set_info_callback", lbTLS, "SSL_set_info_callback", Store<nxf_SSL_set_info_callback>, Reset<nxf_SSL_set_info_callback>},
    {"SSL_state", lbTLS, "SSL_get_state", Store<nxf_SSL_state>, Reset<nxf_SSL_state>},
    {"SSL_get_verify_result", lbTLS, "SSL_get_verify_result", Store<nxf_SSL_get_verify_result>, Reset<nxf_SSL_get_verify_result>},
    {"SSL_CTX_set_tmp_rsa_callback", lbTLS, nullptr, nullptr, Reset<nxf_SSL_CTX_set_tmp_rsa_callback>},
    {"EC_KEY_free", lbCrypto, "EC_KEY_free", Store<nxf_EC_KEY_free>, Reset<nxf_EC_KEY_free>},
    {"SSL_CTX_set_default_verify_paths", lbTLS, "SSL_CTX_set_default_verify_paths", Store<nxf_SSL_CTX_set_default_verify_paths>, Reset<nxf_SSL_CTX_set_default_verify_paths>},
    {"SSL_set1_host", lbTLS, "SSL_set1_host", Store<nxf_SSL_set1_host>, Reset<nxf_SSL_set1_host>},
    {"BN_new", lbCrypto, "BN_new", Store<nxf_BN_new>, Reset<nxf_BN_new>},
    {"BN_clear_free", lbCrypto, "BN_clear_free", Store<nxf_BN_clear_free>, Reset<nxf_BN_clear_free>},
    {"BN_bin2bn", lbCrypto, "BN_bin2bn", Store<nxf_BN_bin2bn>, Reset<nxf_BN_bin2bn>},
    {"BN_bn2binpad", lbCrypto, "BN_bn2binpad", Store<nxf_BN_bn2binpad>, Reset<nxf_BN_bn2binpad>},
    {"BN_CTX_new", lbCrypto, "BN_CTX_new", Store<nxf_BN_CTX_new>, Reset<nxf_BN_CTX_new>},
    {"BN_CTX_free", lbCrypto, "BN_CTX_free", Store<nxf_BN_CTX_free>, Reset<nxf_BN_CTX_free>},
    {"BN_mod_exp_mont_consttime", lbCrypto, "BN_mod_exp_mont_consttime", Store<nxf_BN_mod_exp_mont_consttime>, Reset<nxf_BN_mod_exp_mont_consttime>},
    {"EVP_aes_256_cbc", lbCrypto, "EVP_aes_256_cbc", Store<nxf_EVP_aes_256_cbc>, Reset<nxf_EVP_aes_256_cbc>},
};

// Stops the build when a row is added or dropped without adjusting the counts. Only the total is
// compared, so a row filed under the wrong library or with a misspelt symbol is not caught here.
static_assert(sizeof(EntryPoints) / sizeof(EntryPoints[0]) ==
              SSLCryptoEntryPoints + SSLTLSEntryPoints + SSLExtraEntryPoints);

// Recursive because InitSSLUnit calls SSLUnload while it already holds the lock; a plain mutex
// would block the thread on itself.
std::recursive_mutex BindLock;
/// Every entry point was found by the last binding.
bool FBound = false;

// Overwrites both handles without freeing what they held, so SSLUnload has to run first, otherwise
// a loaded library could no longer be released. Either handle may come back null; the caller tests
// both.
void LoadBoth() {
  hLIBSSL32 = rtl::LoadLibrary(cSSLEAY32);
  hLIBEAY32 = rtl::LoadLibrary(cLIBEAY32);
}

/// Binds every entry point; when one is missing, none stays bound (callers
/// test one variable, never meet half a binding).
bool BindAll() {
  for (const TEntryPoint& E : EntryPoints) {
    // A row without a symbol is no failure. Its pointer is already null, because InitSSLUnit
    // clears the table before it binds.
    if (!E.Symbol) continue;
    void* Address = rtl::GetProcAddress(E.Library == lbCrypto ? hLIBEAY32 : hLIBSSL32, E.Symbol);
    if (!Address) {
      // Clears the whole table, not just the rows done so far, so the adapters' hidden targets are
      // reset as well. The libraries stay loaded; the next InitSSLUnit or SSLUnload frees them.
      for (const TEntryPoint& C : EntryPoints) C.Clear();
      return false;
    }
    E.Assign(Address);
  }
  return true;
}

}  // namespace

// Can be called repeatedly: once everything is bound, later calls return true at once. After a
// failure nothing is remembered as bound, so the next call starts again from an unloaded state and
// can succeed if the names, the path or the installed libraries have changed. False means that no
// entry point may be called.
bool InitSSLUnit() {
  std::lock_guard<std::recursive_mutex> G(BindLock);
  // All three are tested because loaded libraries alone are not enough: after a failed BindAll the
  // handles are set but FBound is false, and the work must be redone.
  if (FBound && hLIBSSL32 && hLIBEAY32) return true;
  // Drops what an earlier failed attempt left behind, such as one loaded library without the
  // other, before LoadBoth overwrites the handles.
  SSLUnload();
  bool Loaded = false;
  if (!SSLLibraryPath.empty()) {
    rtl::SetDllDirectory(SSLLibraryPath);
    LoadBoth();
    rtl::SetDllDirectory("");
    // Half a result counts as none: if the folder gives the TLS library but not the crypto
    // library, Loaded stays false and both are loaded again below.
    Loaded = hLIBSSL32 && hLIBEAY32;
  }
  // Also the normal way when no folder is set. Unloading first keeps a library from the folder
  // from being paired with one found elsewhere, which could be a different release.
  if (!Loaded) {
    SSLUnload();
    LoadBoth();
  }
  // Reported only after the last attempt, so a folder that lacks the libraries leaves no log entry
  // when the second attempt finds them. Each library is tested by itself, so both can be reported.
  if (!hLIBSSL32) ErrorLogUnit::ErrorLog("Cannot load library: " + cSSLEAY32);
  if (!hLIBEAY32) ErrorLogUnit::ErrorLog("Cannot load library: " + cLIBEAY32);
  // A library that did load stays loaded here, with its pointers still null, until the next
  // InitSSLUnit or SSLUnload.
  if (!hLIBSSL32 || !hLIBEAY32) return false;
  // A missing symbol is not logged, unlike a missing library. False without a "Cannot load
  // library" entry therefore means that both libraries were loaded but one lacks an entry point.
  FBound = BindAll();
  return FBound;
}

bool SSLLoad() { return InitSSLUnit(); }

// Can run at any stage, also before the first load or after a failed one. Objects created by the
// libraries must be freed beforehand, since the functions that free them are reached through the
// pointers cleared here.
void SSLUnload() {
  std::lock_guard<std::recursive_mutex> G(BindLock);
  // The flag and the pointers go before the libraries are freed, so no pointer is left aimed at
  // code that has been unmapped.
  FBound = false;
  for (const TEntryPoint& E : EntryPoints) E.Clear();
  rtl::FreeLibrary(hLIBSSL32);
  rtl::FreeLibrary(hLIBEAY32);
  // Nulled so that a second SSLUnload does not release the same handles again and InitSSLUnit sees
  // that a load is needed.
  hLIBSSL32 = nullptr;
  hLIBEAY32 = nullptr;
}

// For the end of the program, not for a pause: the library names are emptied too, so a later
// InitSSLUnit would need them set again. To unload and bind again later, call SSLUnload alone.
void DoneSSLUnit() {
  SSLUnload();
  SSLLibraryPath.clear();
  cSSLEAY32.clear();
  cLIBEAY32.clear();
}

// A function of its own because OpenSSL defines BIO_reset as a macro over BIO_ctrl, which leaves
// no symbol to bind. Before binding, or after SSLUnload, it returns 0 and does not touch the BIO.
long nxf_BIO_reset(nxt_BIO* bio) {
  return nxf_BIO_ctrl ? nxf_BIO_ctrl(bio, BioCtrlReset, 0, nullptr) : 0;
}

}  // namespace SSLUnit
