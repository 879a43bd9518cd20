#include "platform/crypto/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace ov::crypto {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> reverseTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kUrlReverse = reverseTable(kUrlAlphabet);

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 3 * 3;
  const std::size_t rest = data.size() - whole;
  std::string out;
  out.reserve(data.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));

  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t n =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(n >> 18) & 0x3F]);
    out.push_back(alphabet[(n >> 12) & 0x3F]);
    out.push_back(alphabet[(n >> 6) & 0x3F]);
    out.push_back(alphabet[n & 0x3F]);
  }
  if (rest == 0) return out;

  std::uint32_t n = std::uint32_t{in[whole]} << 16;
  if (rest == 2) n |= std::uint32_t{in[whole + 1]} << 8;
  out.push_back(alphabet[(n >> 18) & 0x3F]);
  out.push_back(alphabet[(n >> 12) & 0x3F]);
  if (rest == 2) out.push_back(alphabet[(n >> 6) & 0x3F]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

tl::unexpected<Error> badByte(std::size_t offset) {
  return fail("illegal base64url data at input byte " + std::to_string(offset));
}

// Strips complete padding; leaves `text` alone when there is none.
Result<std::string_view> stripPadding(std::string_view text) {
  std::size_t pads = 0;
  while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
  if (pads == 0) return text;
  if (pads > 2 || text.size() % 4 != 0) return badByte(text.size() - pads);
  return text.substr(0, text.size() - pads);
}

}  // namespace

std::string base64Encode(std::string_view data) {
  return encode(data, kStandardAlphabet, true);
}

std::string base64UrlEncode(std::string_view data) {
  return encode(data, kUrlAlphabet, true);
}

std::string base64UrlEncodeUnpadded(std::string_view data) {
  return encode(data, kUrlAlphabet, false);
}

Result<std::string> base64UrlDecode(std::string_view text) {
  auto body = stripPadding(text);
  if (!body) return tl::unexpected(body.error());
  const std::string_view digits = *body;
  if (digits.size() % 4 == 1) return badByte(digits.size() - 1);

  std::string out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::uint8_t v = kUrlReverse[static_cast<unsigned char>(digits[i])];
    if (v == kInvalid) return badByte(i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace ov::crypto
