// Unicode text functions on UTF-8 strings. Bytes that are not valid UTF-8 are carried through
// unchanged (one byte at a time) rather than rejected.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace ov::text {

// Removes Unicode white space (the White_Space property) at both ends.
std::string_view trimSpace(std::string_view s);

// Simple (one-to-one) lower-case mapping of every code point.
std::string toLower(std::string_view s);

// Equal under simple case folding ("Service" = "SERVICE", long s = "s", Kelvin sign = "k").
bool equalFold(std::string_view a, std::string_view b);

// A double-quoted, backslash-escaped form: \" and \\, \a \b \f \n \r \t \v, other control
// characters and invalid bytes as \xHH, other characters that do not print as \uHHHH or
// \UHHHHHHHH, everything printable (non-ASCII included) unchanged.
std::string quote(std::string_view s);

}  // namespace ov::text
