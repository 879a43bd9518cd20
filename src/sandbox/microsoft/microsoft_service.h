// The Microsoft stand-in of ov-sandbox: the identity platform's client-credentials token
// endpoint and Graph's calendar events, JSON batch and mail (sendMail, and drafts with upload
// sessions for large files). Events persist under microsoft/users/, sent mail lands as
// mail/graph-NNNNNN.eml.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "sandbox/core/service.h"

namespace ov::sandbox::microsoft {

inline constexpr std::string_view kLoginHost = "login.microsoftonline.com";
inline constexpr std::string_view kGraphHost = "graph.microsoft.com";

// Reads the "microsoft" section of the config: "clients" [{"tenant","clientId","clientSecret"}]
// (whose secrets are then checked), "tokens" [strings accepted as bearer tokens] and
// "batchResponseOrder" ("request", the default, "reverse" or "shuffle": the order of a batch's
// answers, which Graph does not promise). Throws std::runtime_error for a malformed section.
std::unique_ptr<Service> makeMicrosoftService(const ServiceSetup& setup);

// A fault of the token host in the identity platform's own shape ({"error", "error_description",
// "error_codes", ...}); Service::fault gives Graph's shape, which carries no host to choose by.
Response loginFault(int status, std::int64_t now);

}  // namespace ov::sandbox::microsoft

namespace ov::sandbox {
using microsoft::makeMicrosoftService;
}  // namespace ov::sandbox
