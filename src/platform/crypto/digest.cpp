#include "platform/crypto/digest.h"

#include <openssl/evp.h>

#include <cstdint>

#include "platform/crypto/openssl_handles.h"

namespace ov::crypto {

Result<Sha256> sha256OfParts(std::initializer_list<std::string_view> parts) {
  detail::ErrorQueueGuard guard;
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (std::string_view part : parts) {
    // Eight bytes of length, most significant first: the same input on every platform.
    unsigned char length[8];
    std::uint64_t n = part.size();
    for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<unsigned char>(n & 0xff);
    ok = ok && EVP_DigestUpdate(ctx.get(), length, sizeof length) == 1 &&
         EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  }
  Sha256 digest{};
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1 && size == digest.size();
  if (!ok) return fail("unable to compute a sha-256 digest");
  return digest;
}

}  // namespace ov::crypto
