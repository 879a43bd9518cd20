// What the tests of the HTTPS client share: a trust store that takes the fakes' certificates,
// the plainest answer and the plainest request.
#pragma once

#include <memory>
#include <string>

#include "fakes/fake_server.h"
#include "platform/http/client.h"

namespace ov::testing {

inline std::shared_ptr<http::TrustStore> testTrust() {
  http::TrustSettings settings;
  settings.extraCaFile = fakes::testCaFile();
  return std::make_shared<http::TrustStore>(settings);
}

// A fake's plain success, for handlers that answer every request alike.
inline fakes::Reply okReply(const fakes::RecordedRequest&) {
  return fakes::Reply{200, "{\"ok\":true}", "application/json", {}};
}

// A GET of `url` with no header of its own.
inline http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

}  // namespace ov::testing
