#include "platform/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <functional>
#include <string>

#include "support/keys.h"

namespace ov::crypto {
namespace {

using ov::testing::leaksAny;
using ov::testing::readKeyFixture;
using ov::testing::verifyRs256;

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string withByteFlipped(std::string s, std::size_t offset) {
  s[offset] = static_cast<char>(s[offset] ^ 0x01);
  return s;
}

// The PKCS#8 DER of an "RSA key" of `bits` bits whose numbers are random: the shape of a crafted
// key, made in a moment, where a real key that large would take hours to generate.
std::string fabricatedKey(int bits) {
  auto random = [](int n) {
    BIGNUM* v = BN_new();
    BN_rand(v, n, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    return v;
  };
  BIGNUM* n = random(bits);
  BIGNUM* d = random(bits - 1);
  BIGNUM* p = random(bits / 2);
  BIGNUM* q = random(bits / 2);
  BIGNUM* dp = random(bits / 2 - 1);
  BIGNUM* dq = random(bits / 2 - 1);
  BIGNUM* qinv = random(bits / 2 - 1);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  std::string der;
  if (PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key)) {
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &bytes);
    if (length > 0) der.assign(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* v : {n, d, p, q, dp, dq, qinv, e}) BN_free(v);
  if (der.empty()) throw std::runtime_error("cannot fabricate a key of " + std::to_string(bits));
  return der;
}

struct KeyCase {
  const char* name;
  std::function<std::string()> text;
  const char* errorPrefix;  // nullptr: the key loads
};

const KeyCase kKeyCases[] = {
    {"pkcs8 pem", [] { return readKeyFixture("rsa_pkcs8.pem"); }, nullptr},
    {"pkcs1 pem", [] { return readKeyFixture("rsa_pkcs1.pem"); }, nullptr},
    {"pkcs8 der", [] { return readKeyFixture("rsa_pkcs8.der"); }, nullptr},
    {"pkcs1 der", [] { return readKeyFixture("rsa_pkcs1.der"); }, nullptr},
    {"pem with crlf line ends",
     [] { return replaceAll(readKeyFixture("rsa_pkcs8.pem"), "\n", "\r\n"); }, nullptr},
    {"pem between other text",
     [] { return "key follows\n" + readKeyFixture("rsa_pkcs1.pem") + "trailer\n"; }, nullptr},
    // The armour's label is not trusted: PKCS#1 bytes under a PKCS#8 label still load.
    {"pkcs1 body under pkcs8 armour",
     [] { return replaceAll(readKeyFixture("rsa_pkcs1.pem"), "RSA PRIVATE KEY", "PRIVATE KEY"); },
     nullptr},
    {"empty", [] { return std::string(); }, "private key is empty"},
    {"garbage", [] { return std::string("this is not a key, just words\n"); },
     "private key is neither"},
    {"binary garbage", [] { return std::string("\x30\x82\xff\xff\x02\x01\x00", 7); },
     "private key is neither"},
    {"truncated pem",
     [] {
       const std::string pem = readKeyFixture("rsa_pkcs8.pem");
       return pem.substr(0, pem.size() / 2);
     },
     "private key is neither"},
    {"pem without its end line",
     [] {
       const std::string pem = readKeyFixture("rsa_pkcs8.pem");
       return pem.substr(0, pem.find("-----END"));
     },
     "private key is neither"},
    {"truncated der", [] { return readKeyFixture("rsa_pkcs1.der").substr(0, 600); },
     "private key is neither"},
    {"ec key in pkcs8", [] { return readKeyFixture("ec_pkcs8.pem"); },
     "private key is not an rsa key (ec)"},
    {"encrypted pkcs8", [] { return readKeyFixture("rsa_pkcs8_encrypted.pem"); },
     "private key is encrypted"},
    // Offset 100 lies inside the modulus: the encoding stays valid, the numbers do not.
    {"damaged modulus", [] { return withByteFlipped(readKeyFixture("rsa_pkcs1.der"), 100); },
     "private key is damaged"},
    // Near the end of a PKCS#8 DER lie the CRT numbers; 400 bytes in, the private exponent.
    {"damaged private exponent",
     [] { return withByteFlipped(readKeyFixture("rsa_pkcs8.der"), 400); },
     "private key is damaged"},
    // An oversized key is refused on its size alone, before its numbers are looked at; one at
    // the limit passes that test and is then judged on its numbers (these do not fit).
    {"65536-bit key", [] { return fabricatedKey(65536); },
     "private key has 65536 bits; keys above 16384 bits are refused"},
    {"16385-bit key", [] { return fabricatedKey(16385); },
     "private key has 16385 bits; keys above 16384 bits are refused"},
    {"16384-bit key with numbers that do not fit", [] { return fabricatedKey(16384); },
     "private key is damaged"},
};

TEST(RsaPrivateKey, LoadsEveryFormAndRefusesTheRestWithoutLeakingKeyBytes) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    ERR_clear_error();
    auto key = parseRsaPrivateKey(text);
    EXPECT_EQ(ERR_peek_error(), 0ul) << "error queue left dirty";
    if (c.errorPrefix == nullptr) {
      ASSERT_TRUE(key) << key.error().text;
      EXPECT_EQ(key->bits(), 2048);
      continue;
    }
    ASSERT_FALSE(key);
    const std::string& error = key.error().text;
    EXPECT_EQ(error.rfind(c.errorPrefix, 0), 0u) << error;
    EXPECT_EQ(key.error().status, 0);
    EXPECT_FALSE(leaksAny(error, text)) << error;
    EXPECT_FALSE(leaksAny(error, ov::testing::pemBody(readKeyFixture("rsa_pkcs8.pem")))) << error;
  }
}

TEST(RsaPrivateKey, LeavesEarlierOpenSslErrorsInPlace) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 42);
  EXPECT_FALSE(parseRsaPrivateKey("junk"));
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 42);
  ERR_clear_error();
}

TEST(Rs256, SignatureVerifiesWithThePublicKey) {
  auto key = parseRsaPrivateKey(readKeyFixture("rsa_pkcs8.pem"));
  ASSERT_TRUE(key);
  const std::string message = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJhIn0";
  auto signature = signRs256(*key, message);
  ASSERT_TRUE(signature) << signature.error().text;
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(verifyRs256(message, *signature));
  EXPECT_FALSE(verifyRs256(message + "x", *signature));
  EXPECT_FALSE(verifyRs256(message, withByteFlipped(*signature, 17)));
}

TEST(Rs256, EveryFormOfOneKeySignsTheSameBytes) {
  // PKCS#1 v1.5 signatures are deterministic, so one key must give one signature.
  const std::string message = "the same message";
  std::string first;
  for (const char* file : {"rsa_pkcs8.pem", "rsa_pkcs1.pem", "rsa_pkcs8.der", "rsa_pkcs1.der"}) {
    SCOPED_TRACE(file);
    auto key = parseRsaPrivateKey(readKeyFixture(file));
    ASSERT_TRUE(key);
    auto signature = signRs256(*key, message);
    ASSERT_TRUE(signature);
    if (first.empty()) first = *signature;
    EXPECT_EQ(*signature, first);
  }
  EXPECT_TRUE(verifyRs256(message, first));
}

TEST(Rs256, SignsAnEmptyAndALargeMessage) {
  auto key = parseRsaPrivateKey(readKeyFixture("rsa_pkcs1.der"));
  ASSERT_TRUE(key);
  for (const std::string& message : {std::string(), std::string(1 << 20, 'm')}) {
    auto signature = signRs256(*key, message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifyRs256(message, *signature));
  }
}

}  // namespace
}  // namespace ov::crypto
