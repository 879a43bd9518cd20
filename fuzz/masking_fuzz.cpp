// Masking a command's secrets in a text: any text, any secret, never a crash, and the secret
// itself never left in the text. The first byte gives the secret's length, the next bytes are
// the secret, the rest is the text (an answer body, escaped spellings and all).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t length = data[0] % 48;
  if (size < 1 + length) return 0;
  const std::string_view secret(reinterpret_cast<const char*>(data + 1), length);
  std::string text(reinterpret_cast<const char*>(data + 1 + length), size - 1 - length);

  ov::services::Secrets secrets;
  secrets.add(secret);
  const std::string before = text;
  secrets.mask(text);
  if (secret.size() < ov::services::kShortestMaskedSecret) {
    if (text != before) std::abort();
    return 0;
  }
  // An occurrence left over would have to lie partly in a mask, which needs one of its bytes.
  if (secret.find_first_of("[REDACT]") == std::string_view::npos &&
      text.find(secret) != std::string::npos) {
    std::abort();
  }
  // A text without any escape is changed only where the secret stood.
  if (before.find('\\') == std::string::npos && before.find(secret) == std::string::npos &&
      text != before) {
    std::abort();
  }
  return 0;
}
