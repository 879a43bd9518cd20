// Message digests.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "platform/result.h"

namespace ov::crypto {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256 = std::array<unsigned char, kSha256Bytes>;

// SHA-256 of `parts` taken one after another, each preceded by its length, so that no two
// different lists of parts give the same input ("ab", "c" and "a", "bc" differ).
Result<Sha256> sha256OfParts(std::initializer_list<std::string_view> parts);

}  // namespace ov::crypto
