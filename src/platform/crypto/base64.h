// Base64 in the alphabets of RFC 4648: the standard one (section 4) and the URL- and
// filename-safe one (section 5), with or without "=" padding. No line breaks are ever written.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov::crypto {

// Standard alphabet, padded: what MIME bodies and most protocols expect.
std::string base64Encode(std::string_view data);

// URL-safe alphabet, padded (whole messages carried inside JSON).
std::string base64UrlEncode(std::string_view data);

// URL-safe alphabet without padding (the JWS compact form).
std::string base64UrlEncodeUnpadded(std::string_view data);

// Decodes the URL-safe alphabet; "=" padding may be present (then complete) or left out.
// White space and bytes of the standard alphabet ("+", "/") are errors. The error names the
// offset of the first offending byte but never the byte itself, since the text may be a token.
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace ov::crypto
