#include "platform/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <climits>
#include <optional>
#include <vector>

#include "platform/crypto/openssl_handles.h"

namespace ov::crypto {
namespace {

using detail::BioPtr;
using detail::BnCtxPtr;
using detail::DecoderCtxPtr;
using detail::MdCtxPtr;
using detail::Pkcs8Ptr;
using detail::PkeyPtr;
using detail::SecretBnPtr;

constexpr const char* kUnreadable =
    "private key is neither a pem block nor der bytes of a pkcs#8 or pkcs#1 rsa private key";

// The decoded body of a PEM block. It is key material, so it lives in OpenSSL's secure
// allocation and is wiped when released.
class PemBlock {
 public:
  PemBlock(char* name, char* header, unsigned char* data, long length)
      : name_(name), header_(header), data_(data), length_(length) {}
  ~PemBlock() {
    OPENSSL_secure_free(name_);
    OPENSSL_secure_free(header_);
    OPENSSL_secure_clear_free(data_, static_cast<size_t>(length_));
  }
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;

  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data_), static_cast<size_t>(length_)};
  }
  // Encrypted either way PEM knows: PKCS#8 "ENCRYPTED PRIVATE KEY" armour, or the old
  // "Proc-Type: 4,ENCRYPTED" header of PKCS#1 files.
  bool encrypted() const {
    return std::string_view(name_) == "ENCRYPTED PRIVATE KEY" ||
           std::string_view(header_).find("ENCRYPTED") != std::string_view::npos;
  }

 private:
  char* name_;
  char* header_;
  unsigned char* data_;
  long length_;
};

// The first PEM block in `text`, if there is one that decodes.
std::unique_ptr<PemBlock> readPemBlock(std::string_view text) {
  if (text.find("-----BEGIN ") == std::string_view::npos) return nullptr;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const unsigned flags = PEM_FLAG_EAY_COMPATIBLE | PEM_FLAG_SECURE;
  if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &length, flags) != 1) return nullptr;
  return std::make_unique<PemBlock>(name, header, data, length);
}

PkeyPtr readPkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return nullptr;
  return PkeyPtr(EVP_PKCS82PKEY(info.get()));
}

// PKCS#1 RSAPrivateKey only: the "type-specific" structure of the RSA decoder, so that no
// other structure (and no encrypted one, which would ask for a passphrase) is tried.
PkeyPtr readPkcs1(std::string_view der) {
  EVP_PKEY* key = nullptr;
  DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                  EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t length = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &length) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PkeyPtr(key);
}

SecretBnPtr bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return nullptr;
  return SecretBnPtr(value);
}

std::vector<SecretBnPtr> primeFactors(const EVP_PKEY* key) {
  static constexpr const char* kNames[] = {
      OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
      OSSL_PKEY_PARAM_RSA_FACTOR4, OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
      OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8, OSSL_PKEY_PARAM_RSA_FACTOR9,
      OSSL_PKEY_PARAM_RSA_FACTOR10};
  std::vector<SecretBnPtr> factors;
  for (const char* name : kNames) {
    auto factor = bnParam(key, name);
    if (!factor) break;
    factors.push_back(std::move(factor));
  }
  return factors;
}

// A key whose encoding survived damage to its numbers would sign garbage that the token
// endpoint refuses with a puzzling answer. The cheap checks catch that here: the primes
// multiply to the modulus and d*e = 1 modulo each prime less one. (No primality test: that
// costs milliseconds and guards against nothing a damaged file does.)
bool numbersFit(const EVP_PKEY* key) {
  auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
  auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
  auto d = bnParam(key, OSSL_PKEY_PARAM_RSA_D);
  if (!n || !e || !d) return false;
  auto factors = primeFactors(key);
  if (factors.size() < 2) return true;  // nothing to compare the modulus with

  BnCtxPtr ctx(BN_CTX_new());
  SecretBnPtr product(BN_new()), de(BN_new()), pMinus1(BN_new()), rem(BN_new());
  if (!ctx || !product || !de || !pMinus1 || !rem) return false;
  if (!BN_one(product.get()) || !BN_mul(de.get(), d.get(), e.get(), ctx.get())) return false;
  for (const auto& p : factors) {
    if (BN_cmp(p.get(), BN_value_one()) <= 0 || !BN_copy(pMinus1.get(), p.get()) ||
        !BN_sub_word(pMinus1.get(), 1) || BN_is_one(pMinus1.get())) {
      return false;
    }
    if (!BN_mul(product.get(), product.get(), p.get(), ctx.get()) ||
        !BN_mod(rem.get(), de.get(), pMinus1.get(), ctx.get()) || !BN_is_one(rem.get())) {
      return false;
    }
  }
  return BN_cmp(product.get(), n.get()) == 0;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<PkeyPtr> decodeKey(std::string_view keyText) {
  if (keyText.empty()) return fail("private key is empty");
  if (keyText.size() > INT_MAX) return fail(kUnreadable);
  auto pem = readPemBlock(keyText);
  if (pem && pem->encrypted())
    return fail("private key is encrypted; an unencrypted key is needed");
  const std::string_view der = pem ? pem->bytes() : keyText;
  PkeyPtr key = readPkcs8(der);
  if (!key) key = readPkcs1(der);
  if (!key) return fail(kUnreadable);
  return key;
}

}  // namespace

void RsaPrivateKey::Deleter::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

int RsaPrivateKey::bits() const {
  return EVP_PKEY_get_bits(key_.get());
}

Result<RsaPrivateKey> parseRsaPrivateKey(std::string_view keyText) {
  detail::ErrorQueueGuard guard;
  auto key = decodeKey(keyText);
  if (!key) return tl::unexpected(key.error());
  if (EVP_PKEY_is_a(key->get(), "RSA") != 1) {
    const char* type = EVP_PKEY_get0_type_name(key->get());
    return fail("private key is not an rsa key (" + lowerAscii(type ? type : "unknown") + ")");
  }
  // Each signature costs about the cube of the modulus length: a crafted 65536-bit key would
  // keep a run busy for minutes. Real keys are 2048 or 4096 bits.
  if (const int bits = EVP_PKEY_get_bits(key->get()); bits > kMaxRsaKeyBits) {
    return fail("private key has " + std::to_string(bits) + " bits; keys above " +
                std::to_string(kMaxRsaKeyBits) + " bits are refused");
  }
  if (!numbersFit(key->get()))
    return fail("private key is damaged: its numbers do not fit together");
  return RsaPrivateKey(key->release());
}

Result<std::string> signRs256(const RsaPrivateKey& key, std::string_view message) {
  detail::ErrorQueueGuard guard;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkeyCtx = nullptr;  // owned by ctx
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), &pkeyCtx, "SHA256", nullptr, nullptr, key.key_.get(),
                            nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PADDING) != 1) {
    return fail("cannot prepare the rs256 signature");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) {
    return fail("cannot make the rs256 signature");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     message.size()) != 1) {
    return fail("cannot make the rs256 signature");
  }
  signature.resize(length);
  return signature;
}

}  // namespace ov::crypto
