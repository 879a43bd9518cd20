#include "platform/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/openssl_handles.h"

namespace ov::crypto {

Result<std::string> secureRandomBytes(std::size_t count) {
  detail::ErrorQueueGuard guard;
  std::string out(count, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // RAND_bytes takes an int, so very large requests go in pieces.
  for (std::size_t done = 0; done < count;) {
    const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(p + done, static_cast<int>(chunk)) != 1) {
      return fail("cannot read random bytes from the system's secure generator");
    }
    done += chunk;
  }
  return out;
}

}  // namespace ov::crypto
