// The libcurl and OpenSSL functions that ov-cli's own code calls, in one list: the stand-ins in
// ov-cli (stand_ins.cpp) are made from it, and so is the export list of libov-net.so
// (cmake/network_library.cmake reads the names). A function missing here fails ov-cli's link;
// one listed but not exported fails the first load, which every binary test makes.
//
// OV_NET_CALL(name, result, (parameters), (arguments)): loads the library on first use.
// OV_NET_RELEASE(name, result, (parameters), (arguments)): frees or ends what an earlier call
//   made, so it only ever meets a loaded library (or a null pointer): it never loads and never
//   throws, which lets destructors call it.
// OV_NET_VARIADIC(name): a function with a variable argument list, written out by hand.
//
// Before including: the libcurl and OpenSSL headers.
#pragma once

// clang-format off
#define OV_NET_ENTRY_POINTS(OV_NET_CALL, OV_NET_RELEASE, OV_NET_VARIADIC) \
  OV_NET_CALL(curl_global_init, CURLcode, (long flags), (flags)) \
  OV_NET_CALL(curl_version_info, curl_version_info_data*, (CURLversion v), (v)) \
  OV_NET_CALL(curl_easy_init, CURL*, (void), ()) \
  OV_NET_CALL(curl_easy_perform, CURLcode, (CURL* h), (h)) \
  OV_NET_CALL(curl_easy_reset, void, (CURL* h), (h)) \
  OV_NET_CALL(curl_easy_strerror, const char*, (CURLcode code), (code)) \
  OV_NET_CALL(curl_multi_init, CURLM*, (void), ()) \
  OV_NET_CALL(curl_multi_add_handle, CURLMcode, (CURLM* m, CURL* h), (m, h)) \
  OV_NET_CALL(curl_multi_info_read, CURLMsg*, (CURLM* m, int* left), (m, left)) \
  OV_NET_CALL(curl_multi_perform, CURLMcode, (CURLM* m, int* running), (m, running)) \
  OV_NET_CALL(curl_multi_socket_action, CURLMcode, \
              (CURLM* m, curl_socket_t s, int events, int* running), (m, s, events, running)) \
  OV_NET_CALL(curl_multi_socket_all, CURLMcode, (CURLM* m, int* running), (m, running)) \
  OV_NET_CALL(curl_share_init, CURLSH*, (void), ()) \
  OV_NET_CALL(curl_slist_append, struct curl_slist*, (struct curl_slist* l, const char* s), \
              (l, s)) \
  OV_NET_CALL(curl_url, CURLU*, (void), ()) \
  OV_NET_CALL(curl_url_get, CURLUcode, (CURLU* u, CURLUPart p, char** out, unsigned int f), \
              (u, p, out, f)) \
  OV_NET_CALL(curl_url_set, CURLUcode, \
              (CURLU* u, CURLUPart p, const char* in, unsigned int f), (u, p, in, f)) \
  OV_NET_RELEASE(curl_easy_cleanup, void, (CURL* h), (h)) \
  OV_NET_RELEASE(curl_free, void, (void* p), (p)) \
  OV_NET_RELEASE(curl_multi_cleanup, CURLMcode, (CURLM* m), (m)) \
  OV_NET_RELEASE(curl_multi_remove_handle, CURLMcode, (CURLM* m, CURL* h), (m, h)) \
  OV_NET_RELEASE(curl_share_cleanup, CURLSHcode, (CURLSH* s), (s)) \
  OV_NET_RELEASE(curl_slist_free_all, void, (struct curl_slist* l), (l)) \
  OV_NET_RELEASE(curl_url_cleanup, void, (CURLU* u), (u)) \
  OV_NET_VARIADIC(curl_easy_setopt) \
  OV_NET_VARIADIC(curl_easy_getinfo) \
  OV_NET_VARIADIC(curl_multi_setopt) \
  OV_NET_VARIADIC(curl_share_setopt) \
  OV_NET_CALL(BIO_new_mem_buf, BIO*, (const void* buf, int len), (buf, len)) \
  OV_NET_CALL(BN_CTX_new, BN_CTX*, (void), ()) \
  OV_NET_CALL(BN_cmp, int, (const BIGNUM* a, const BIGNUM* b), (a, b)) \
  OV_NET_CALL(BN_copy, BIGNUM*, (BIGNUM* a, const BIGNUM* b), (a, b)) \
  OV_NET_CALL(BN_div, int, \
              (BIGNUM* dv, BIGNUM* rem, const BIGNUM* m, const BIGNUM* d, BN_CTX* ctx), \
              (dv, rem, m, d, ctx)) \
  OV_NET_CALL(BN_is_one, int, (const BIGNUM* a), (a)) \
  OV_NET_CALL(BN_mul, int, (BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx), \
              (r, a, b, ctx)) \
  OV_NET_CALL(BN_new, BIGNUM*, (void), ()) \
  OV_NET_CALL(BN_set_word, int, (BIGNUM* a, BN_ULONG w), (a, w)) \
  OV_NET_CALL(BN_sub_word, int, (BIGNUM* a, BN_ULONG w), (a, w)) \
  OV_NET_CALL(BN_value_one, const BIGNUM*, (void), ()) \
  OV_NET_CALL(ERR_clear_error, void, (void), ()) \
  OV_NET_CALL(ERR_get_error, unsigned long, (void), ()) \
  OV_NET_CALL(ERR_reason_error_string, const char*, (unsigned long e), (e)) \
  OV_NET_CALL(ERR_set_mark, int, (void), ()) \
  OV_NET_CALL(EVP_DigestFinal_ex, int, (EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s), \
              (ctx, md, s)) \
  OV_NET_CALL(EVP_DigestInit_ex, int, (EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl), \
              (ctx, type, impl)) \
  OV_NET_CALL(EVP_DigestSign, int, \
              (EVP_MD_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, \
               size_t tbslen), \
              (ctx, sig, siglen, tbs, tbslen)) \
  OV_NET_CALL(EVP_DigestSignInit_ex, int, \
              (EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const char* mdname, OSSL_LIB_CTX* libctx, \
               const char* props, EVP_PKEY* pkey, const OSSL_PARAM params[]), \
              (ctx, pctx, mdname, libctx, props, pkey, params)) \
  OV_NET_CALL(EVP_DigestUpdate, int, (EVP_MD_CTX* ctx, const void* d, size_t cnt), \
              (ctx, d, cnt)) \
  OV_NET_CALL(EVP_MD_CTX_new, EVP_MD_CTX*, (void), ()) \
  OV_NET_CALL(EVP_PKCS82PKEY, EVP_PKEY*, (const PKCS8_PRIV_KEY_INFO* p8), (p8)) \
  OV_NET_CALL(EVP_PKEY_CTX_set_rsa_padding, int, (EVP_PKEY_CTX* ctx, int pad), (ctx, pad)) \
  OV_NET_CALL(EVP_PKEY_get0_type_name, const char*, (const EVP_PKEY* key), (key)) \
  OV_NET_CALL(EVP_PKEY_get_bits, int, (const EVP_PKEY* key), (key)) \
  OV_NET_CALL(EVP_PKEY_get_bn_param, int, \
              (const EVP_PKEY* key, const char* name, BIGNUM** bn), (key, name, bn)) \
  OV_NET_CALL(EVP_PKEY_is_a, int, (const EVP_PKEY* key, const char* name), (key, name)) \
  OV_NET_CALL(EVP_sha256, const EVP_MD*, (void), ()) \
  OV_NET_CALL(OSSL_DECODER_CTX_get_num_decoders, int, (OSSL_DECODER_CTX* ctx), (ctx)) \
  OV_NET_CALL(OSSL_DECODER_CTX_new_for_pkey, OSSL_DECODER_CTX*, \
              (EVP_PKEY** pkey, const char* input_type, const char* input_struct, \
               const char* keytype, int selection, OSSL_LIB_CTX* libctx, const char* propq), \
              (pkey, input_type, input_struct, keytype, selection, libctx, propq)) \
  OV_NET_CALL(OSSL_DECODER_from_data, int, \
              (OSSL_DECODER_CTX* ctx, const unsigned char** data, size_t* len), \
              (ctx, data, len)) \
  OV_NET_CALL(PEM_read_bio_ex, int, \
              (BIO* bp, char** name, char** header, unsigned char** data, long* len, \
               unsigned int flags), \
              (bp, name, header, data, len, flags)) \
  OV_NET_CALL(RAND_bytes, int, (unsigned char* buf, int num), (buf, num)) \
  OV_NET_CALL(SSL_CTX_set1_cert_store, void, (SSL_CTX* ctx, X509_STORE* store), (ctx, store)) \
  OV_NET_CALL(X509_LOOKUP_ctrl, int, \
              (X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char** ret), \
              (ctx, cmd, argc, argl, ret)) \
  OV_NET_CALL(X509_LOOKUP_hash_dir, X509_LOOKUP_METHOD*, (void), ()) \
  OV_NET_CALL(X509_STORE_add_lookup, X509_LOOKUP*, (X509_STORE* v, X509_LOOKUP_METHOD* m), \
              (v, m)) \
  OV_NET_CALL(X509_STORE_load_file, int, (X509_STORE* store, const char* file), \
              (store, file)) \
  OV_NET_CALL(X509_STORE_new, X509_STORE*, (void), ()) \
  OV_NET_CALL(d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO*, \
              (PKCS8_PRIV_KEY_INFO** a, const unsigned char** in, long len), (a, in, len)) \
  OV_NET_RELEASE(BIO_free, int, (BIO* a), (a)) \
  OV_NET_RELEASE(BN_CTX_free, void, (BN_CTX* c), (c)) \
  OV_NET_RELEASE(BN_clear_free, void, (BIGNUM* a), (a)) \
  OV_NET_RELEASE(CRYPTO_secure_clear_free, void, \
                 (void* p, size_t n, const char* file, int line), (p, n, file, line)) \
  OV_NET_RELEASE(CRYPTO_secure_free, void, (void* p, const char* file, int line), \
                 (p, file, line)) \
  OV_NET_RELEASE(ERR_pop_to_mark, int, (void), ()) \
  OV_NET_RELEASE(EVP_MD_CTX_free, void, (EVP_MD_CTX* ctx), (ctx)) \
  OV_NET_RELEASE(EVP_PKEY_free, void, (EVP_PKEY* key), (key)) \
  OV_NET_RELEASE(OSSL_DECODER_CTX_free, void, (OSSL_DECODER_CTX* ctx), (ctx)) \
  OV_NET_RELEASE(PKCS8_PRIV_KEY_INFO_free, void, (PKCS8_PRIV_KEY_INFO* a), (a)) \
  OV_NET_RELEASE(X509_STORE_free, void, (X509_STORE* v), (v))
// clang-format on
