// Test keys (tests/fixtures/keys, made by make.sh there) and an independent RS256 check with
// the public key, shared by the crypto and the service-account tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/test_support.h"

namespace ov::testing {

inline std::string readKeyFixture(const std::string& name) {
  return readFixture("keys/" + name);
}

// The base64 body of a PEM file, without armour lines or line breaks: a key's bytes as
// they would appear in an accidental leak.
inline std::string pemBody(std::string_view pem) {
  std::string body;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t end = pem.find('\n', pos);
    if (end == std::string_view::npos) end = pem.size();
    const std::string_view line = pem.substr(pos, end - pos);
    if (line.rfind("-----", 0) != 0) body.append(line);
    pos = end + 1;
  }
  return body;
}

// Checks an RSASSA-PKCS1-v1_5 SHA-256 signature with the fixture public key, through
// OpenSSL directly rather than through the code under test.
inline bool verifyRs256(std::string_view message, std::string_view signature) {
  const std::string pem = readKeyFixture("rsa_public.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// True when `text` contains any run of `window` consecutive bytes of `secret`.
inline bool leaksAny(std::string_view text, std::string_view secret, std::size_t window = 12) {
  if (secret.size() < window) return text.find(secret) != std::string_view::npos && !secret.empty();
  for (std::size_t i = 0; i + window <= secret.size(); ++i) {
    if (text.find(secret.substr(i, window)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace ov::testing
