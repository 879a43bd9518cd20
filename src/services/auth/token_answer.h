// The parts of an OAuth 2.0 token exchange (RFC 6749) that every grant shares: the request that
// carries the credential, the https rule for the endpoint, reading the members of the answer,
// and keeping echoed credentials out of error texts. Each grant keeps its own rules on top (which
// status counts, whether an empty "access_token" is an error, how the expiry is found).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "services/secrets.h"

namespace ov::services {

// Whether `url` names an https endpoint (the scheme in any letter case). A token request carries
// a credential and never goes out in clear text.
bool isHttpsUrl(std::string_view url);

// The POST of a token request: the form fields in the order given, the form content type, and no
// redirect followed, so the credential reaches the named endpoint and no other host.
http::Request tokenRequest(std::string url,
                           const std::vector<std::pair<std::string, std::string>>& fields);

// A member of a token answer that must have `type` when it is present (null counts as absent).
// Error: 'token response member "expires_in" is string, expected number'.
Result<void> expectMember(const json::Value& answer, std::string_view name, json::Type type);

// The member's text when it is a string; otherwise the empty text.
std::string stringMember(const json::Value& answer, std::string_view name);

// Replaces every occurrence of `secret` in `text` with `mask`. An endpoint that echoes the request
// in its error answer would otherwise put a credential into a printed message.
void maskSecret(std::string& text, std::string_view secret, std::string_view mask);

}  // namespace ov::services
