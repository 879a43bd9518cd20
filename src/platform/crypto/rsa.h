// RSA private keys as service-account key files carry them, and RS256 signatures
// (RSASSA-PKCS1-v1_5 with SHA-256). Error texts never hold any byte of the key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of the callers' view

namespace ov::crypto {

// The largest modulus accepted, in bits.
inline constexpr int kMaxRsaKeyBits = 16384;

class RsaPrivateKey {
 public:
  RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept = default;
  ~RsaPrivateKey() = default;

  int bits() const;

 private:
  struct Deleter {
    void operator()(evp_pkey_st* key) const;
  };
  explicit RsaPrivateKey(evp_pkey_st* key) : key_(key) {}

  std::unique_ptr<evp_pkey_st, Deleter> key_;

  friend Result<RsaPrivateKey> parseRsaPrivateKey(std::string_view keyText);
  friend Result<std::string> signRs256(const RsaPrivateKey& key, std::string_view message);
};

// Reads the key from the text of a key file's "private_key": when the text holds a PEM block,
// its decoded bytes, otherwise the text's bytes as they are; those bytes are read as PKCS#8
// first, then as PKCS#1 RSAPrivateKey (both DER). A key of another algorithm, an encrypted
// key, one above kMaxRsaKeyBits or one whose numbers do not fit together is refused; the size
// is checked before any arithmetic on the numbers.
Result<RsaPrivateKey> parseRsaPrivateKey(std::string_view keyText);

// The raw RS256 signature of `message` (as many bytes as the modulus).
Result<std::string> signRs256(const RsaPrivateKey& key, std::string_view message);

}  // namespace ov::crypto
