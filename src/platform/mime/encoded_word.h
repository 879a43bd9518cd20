// RFC 2047 encoded words in the Q encoding, for header values such as a mail subject.
#pragma once

#include <string>
#include <string_view>

namespace ov::mime {

// A value made only of printable ASCII (space to "~") and tabs is returned unchanged. Any other
// value is written whole as encoded words "=?utf-8?q?...?=" of at most 75 characters each (at
// most 63 of encoded text), separated by single spaces. In the encoded text a space is "_",
// "!" to "~" other than "=", "?" and "_" stand for themselves, and every other byte is "=" and
// two upper-case hex digits; so CR and LF can never break the header's line.
//
// A character is a well-formed UTF-8 sequence, which is never split across two words. A byte
// that does not begin a well-formed sequence (a stray continuation byte, a truncated or overlong
// sequence, a surrogate) is a character of its own: it is encoded as it is, nothing is replaced
// or dropped, and the bytes of such a run may fall into different words.
std::string encodeHeaderValue(std::string_view value);

}  // namespace ov::mime
