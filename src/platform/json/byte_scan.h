// Word-at-a-time search for the next byte that ends a plain run of string text. Reading and
// writing strings is most of the work on real documents, and most string bytes need no care.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace ov::json::detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `w` below `n` (n <= 0x80). Only the lowest flagged byte is sure to
// be right (a borrow may flag bytes above it), which is all that a search needs.
constexpr std::uint64_t bytesBelow(std::uint64_t w, unsigned n) {
  return (w - kOnes * n) & ~w & kHighBits;
}

// The high bit of each byte of `w` equal to `c`, with the same caveat.
constexpr std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) {
  return bytesBelow(w ^ (kOnes * c), 1);
}

// The first byte in [p, end) that is a stop: `wordStops` flags the stops among eight bytes read
// as one little-endian word, `isStop` tests one byte.
template <typename WordStops, typename ByteStop>
const unsigned char* findStop(const unsigned char* p, const unsigned char* end, WordStops wordStops,
                              ByteStop isStop) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (const std::uint64_t stops = wordStops(w)) return p + std::countr_zero(stops) / 8;
      p += 8;
    }
  }
  while (p != end && !isStop(*p)) ++p;
  return p;
}

}  // namespace ov::json::detail
