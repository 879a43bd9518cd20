// The error answers of Google's services as their clients read them: the API error object of
// Gmail ({"error":{"code","message","errors":[...],"status"}}), Calendar's older form of it
// ({"error":{"errors":[...],"code","message"}}) and the OAuth 2.0 token endpoint's flat form
// ({"error","error_description"}).
#pragma once

#include <string>
#include <string_view>

#include "sandbox/core/service.h"

namespace ov::sandbox::google {

// The realm Google names in every WWW-Authenticate challenge of its APIs.
inline constexpr std::string_view kAuthRealm = "Bearer realm=\"https://accounts.google.com/\"";

// The body of an API error: code, message, one detail of the "global" domain with `reason`, and
// the canonical status name that goes with the code.
// `domain` is "global" for most errors; Calendar's own checks say "calendar", quotas "usageLimits".
// `status` is the canonical status name; empty for the one that goes with the code.
std::string apiErrorBody(int code, std::string_view message, std::string_view reason,
                         std::string_view domain = "global", std::string_view status = {});

Response apiError(int code, std::string_view message, std::string_view reason,
                  std::string_view domain = "global", std::string_view status = {});

// Calendar v3 answers its errors in the older form of Google's APIs, as its reference shows
// them: the details first, then code and message, no status name, written with one-space
// indents. Takes an answer of apiError and gives it in that form; any other answer as it is.
Response calendarForm(Response r);

// The usual answer of Google's APIs for a status the sandbox injects as a fault.
Response apiFault(int code);

// A refusal of the token endpoint.
Response tokenError(int code, std::string_view error, std::string_view description);

// The token endpoint's answer for a status the sandbox injects: its own flat form, as an outage
// there looks ({"error":"internal_failure"}), not the APIs' error object.
Response tokenFault(int code);

}  // namespace ov::sandbox::google
