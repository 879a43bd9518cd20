// Masking of credentials in a payload that is echoed back to the caller.
#pragma once

#include <string>
#include <string_view>

namespace ov::cli {

// The payload byte for byte, except that the value of every member named like a credential
// ("clientSecret", "accessToken", "apiKey", "mcpApiKey", "mcpSessionID", "jsonPrivateKey",
// "private_key"), at any depth, becomes the string "[REDACTED]". `payload` must be syntactically
// valid JSON.
std::string redactSecrets(std::string_view payload);

}  // namespace ov::cli
