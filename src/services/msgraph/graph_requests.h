// What every Graph request of the command shares, for the event operations, the JSON batch and
// mail alike: the v1.0 base, the bearer header and nothing else of ours but "Content-Type" on a
// body, identifiers as single path segments, bodies built as generic JSON objects and written by
// the project's writer, Graph's error text, and the rule that no credential of the run reaches a
// printed text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "services/auth/bearer_client.h"

namespace ov::services {

// "/users/<user>/events" and, with an event, "/users/<user>/events/<event>"; each identifier is
// one encoded path segment, so "/", "?", "#", "%" or a blank in it never changes the path. The
// batch reuses the same text as a sub-request's "url" (relative to the v1.0 base).
std::string graphEventsPath(std::string_view userID, std::string_view eventID = {});

// The body as Graph receives it: compact, members in byte order of their names. Fails only for
// a number JSON cannot hold.
Result<std::string> writeGraphBody(json::Object body);

// The text Graph's error answer stands for in a failure message: the body as received. The body
// is taken, so that quoting it costs no copy.
std::string graphErrorText(long status, std::string body);

// Replaces every occurrence of a credential (the client secret) in `text`, the bytes of an
// answer quoted as they came, with "[REDACTED]".
void maskCredential(std::string& text, std::string_view credential);

// An authorised client of Graph for one token (a ready one or one the grant fetched). Requests
// are built first and sent second, so a caller can look at, gather or change them in between.
class GraphClient {
 public:
  // The token is one of the command's `secrets` once it is sent. `renewal`, when given, is the
  // grant that gave `token` (it gives the same token again first); a 401 to a token it kept
  // from an earlier command then sends the request once more with a fresh one. Without it the
  // token is used as it is.
  GraphClient(std::shared_ptr<http::Client> http, std::string token, std::string graphBase,
              std::function<std::int64_t()> now, std::shared_ptr<Secrets> secrets,
              std::shared_ptr<TokenSource> renewal = nullptr);

  // A request to "<v1.0 base><path>" without a body: no "Content-Type". Fails when the base is
  // not an https address, so the token never travels in clear text.
  Result<http::Request> request(std::string method, std::string_view path) const;
  // The same with a JSON body and "Content-Type: application/json".
  Result<http::Request> jsonRequest(std::string method, std::string_view path,
                                    std::string body) const;

  // Sends with "Authorization: Bearer <token>". The answer, whatever its status; an error only
  // when no answer came (the transport's text).
  Result<http::Response> send(http::Request request);

 private:
  BearerClient bearer_;
  std::string graphBase_;
};

}  // namespace ov::services
