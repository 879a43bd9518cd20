// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov::text {

// Length (1 to 4) of the valid UTF-8 sequence at `p`, or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t available);

// Decodes the valid sequence at `p` into `cp` and returns its length, or returns 0.
std::size_t decodeUtf8(const unsigned char* p, std::size_t available, char32_t& cp);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

bool isValidUtf8(std::string_view s);

}  // namespace ov::text
