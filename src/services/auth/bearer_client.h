// The one way an authorised request is sent: "Authorization: Bearer <token>" from a token source,
// the token held for the rest of the run while it is valid, never printed or stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/result.h"
#include "services/auth/token_source.h"
#include "services/secrets.h"

namespace ov::services {

inline constexpr std::string_view kMaskedToken = kMaskedSecret;

class BearerClient {
 public:
  // `now` gives seconds since the Unix epoch (the run context's clock); every token the source
  // gives goes into `secrets`, the command's set, before it is sent.
  BearerClient(std::shared_ptr<http::Client> http, std::unique_ptr<TokenSource> source,
               std::function<std::int64_t()> now, std::shared_ptr<Secrets> secrets);

  // Sends `request` with the bearer header (replacing any "Authorization" it holds), first
  // asking the source for a token when none valid is held. A failed token fetch is the error,
  // with the source's text and status 0, and nothing is sent; otherwise the answer, whatever its
  // status, as http::Client gives it. A body that echoes the token keeps it: the printed line
  // masks it, however the body spells it. A 401 to a token the source lets go of (one kept from
  // an earlier command) sends the request once more with a fresh token.
  Result<http::Response> send(http::Request request);

  // The token the last request carried; empty before the first.
  const std::string& heldToken() const;

 private:
  std::shared_ptr<http::Client> http_;
  std::unique_ptr<TokenSource> source_;
  std::function<std::int64_t()> now_;
  std::shared_ptr<Secrets> secrets_;
  std::optional<AccessToken> token_;

  // The header is replaced in `request`, so that a second sending carries the new token.
  Result<http::Response> sendOnce(http::Request& request);
  // Whether `answer` is a 401 whose token the source let go of, so that a fresh one may help.
  bool refused(const Result<http::Response>& answer);
};

// Puts "Authorization: Bearer <token>" on a request, replacing any earlier one.
void setBearer(http::Request& request, const std::string& token);

}  // namespace ov::services
