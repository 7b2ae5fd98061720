// OpenSSL reached through dlopen() on first use, not linked: a program that
// links libssl and libcrypto pays for loading and relocating them before
// main(), about a tenth of a window's start, whether or not it ever speaks
// TLS. Only tls.cpp includes this, after OpenSSL's headers.
//
// Every OpenSSL function tls.cpp calls, directly or through OpenSSL's
// macros, is named once in LINETALK_OPENSSL_CALLS below. Each name becomes an
// object in namespace tls with that function's exact type, so that the calls
// inside the namespace find it before the global declaration and need no
// change. A call missing from the list does not link, since nothing links
// OpenSSL itself.
#pragma once

#include "opensslload.h"

// clang-format off
#define LINETALK_OPENSSL_CALLS(F) \
    F(ASN1_TIME_to_tm) \
    F(BIO_clear_flags) \
    F(BIO_ctrl) \
    F(BIO_free) \
    F(BIO_get_data) \
    F(BIO_get_new_index) \
    F(BIO_meth_free) \
    F(BIO_meth_new) \
    F(BIO_meth_set_create) \
    F(BIO_meth_set_ctrl) \
    F(BIO_meth_set_destroy) \
    F(BIO_meth_set_read_ex) \
    F(BIO_meth_set_write_ex) \
    F(BIO_new) \
    F(BIO_new_mem_buf) \
    F(BIO_s_mem) \
    F(BIO_s_secmem) \
    F(BIO_set_data) \
    F(BIO_set_flags) \
    F(BIO_set_init) \
    F(BN_free) \
    F(BN_new) \
    F(BN_rand) \
    F(BN_to_ASN1_INTEGER) \
    F(ERR_clear_error) \
    F(ERR_error_string_n) \
    F(ERR_get_error) \
    F(ERR_reason_error_string) \
    F(EVP_PKEY_Q_keygen) \
    F(EVP_PKEY_free) \
    F(EVP_sha256) \
    F(OPENSSL_sk_num) \
    F(OPENSSL_sk_value) \
    F(OPENSSL_thread_stop) \
    F(PEM_read_bio_PrivateKey) \
    F(PEM_read_bio_X509) \
    F(PEM_read_bio_X509_AUX) \
    F(PEM_write_bio_PrivateKey) \
    F(PEM_write_bio_X509) \
    F(SSL_CIPHER_get_name) \
    F(SSL_CTX_check_private_key) \
    F(SSL_CTX_ctrl) \
    F(SSL_CTX_free) \
    F(SSL_CTX_get0_param) \
    F(SSL_CTX_load_verify_locations) \
    F(SSL_CTX_new) \
    F(SSL_CTX_set_default_passwd_cb) \
    F(SSL_CTX_set_default_passwd_cb_userdata) \
    F(SSL_CTX_set_default_verify_paths) \
    F(SSL_CTX_set_num_tickets) \
    F(SSL_CTX_set_options) \
    F(SSL_CTX_set_verify) \
    F(SSL_CTX_use_PrivateKey) \
    F(SSL_CTX_use_PrivateKey_file) \
    F(SSL_CTX_use_certificate) \
    F(SSL_CTX_use_certificate_chain_file) \
    F(SSL_ctrl) \
    F(SSL_do_handshake) \
    F(SSL_free) \
    F(SSL_get0_param) \
    F(SSL_get0_peer_certificate) \
    F(SSL_get_current_cipher) \
    F(SSL_get_error) \
    F(SSL_get_peer_cert_chain) \
    F(SSL_get_verify_result) \
    F(SSL_get_version) \
    F(SSL_new) \
    F(SSL_pending) \
    F(SSL_read_ex) \
    F(SSL_set1_host) \
    F(SSL_set_accept_state) \
    F(SSL_set_bio) \
    F(SSL_set_connect_state) \
    F(SSL_set_verify) \
    F(SSL_shutdown) \
    F(SSL_write_ex) \
    F(TLS_client_method) \
    F(TLS_server_method) \
    F(X509V3_EXT_conf_nid) \
    F(X509V3_set_ctx) \
    F(X509_EXTENSION_free) \
    F(X509_NAME_add_entry_by_txt) \
    F(X509_NAME_print_ex) \
    F(X509_VERIFY_PARAM_set1_ip_asc) \
    F(X509_VERIFY_PARAM_set_flags) \
    F(X509_VERIFY_PARAM_set_hostflags) \
    F(X509_add_ext) \
    F(X509_cmp_current_time) \
    F(X509_digest) \
    F(X509_free) \
    F(X509_get0_notAfter) \
    F(X509_get0_notBefore) \
    F(X509_get_issuer_name) \
    F(X509_get_serialNumber) \
    F(X509_get_subject_name) \
    F(X509_getm_notAfter) \
    F(X509_getm_notBefore) \
    F(X509_new) \
    F(X509_set_issuer_name) \
    F(X509_set_pubkey) \
    F(X509_set_version) \
    F(X509_sign) \
    F(X509_time_adj) \
    F(X509_verify_cert_error_string)
// clang-format on

namespace tls {
namespace {
#define LINETALK_OPENSSL_CALL(AName) const openssl::TCall<decltype(&::AName)> AName{#AName};
LINETALK_OPENSSL_CALLS(LINETALK_OPENSSL_CALL)
#undef LINETALK_OPENSSL_CALL
} // namespace
} // namespace tls
