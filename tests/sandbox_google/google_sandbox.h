// A Google stand-in in a scratch state folder with a clock the test sets, and the pieces a
// client sends it: signed assertions, bearer headers, requests to its three hosts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/rsa.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "sandbox/core/service.h"
#include "sandbox/google/google_service.h"
#include "support/test_support.h"

namespace ov::sandbox::testing {

// 2024-05-01T08:00:00Z.
inline constexpr std::int64_t kStartTime = 1714550400;
inline constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";
inline constexpr const char* kGmailScope = "https://www.googleapis.com/auth/gmail.send";
inline constexpr const char* kAudience = "https://oauth2.googleapis.com/token";
inline constexpr const char* kAccount = "sa@proj.iam.gserviceaccount.com";

inline Request makeRequest(std::string method, std::string host, std::string target,
                           std::string body = "", Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  r.host = std::move(host);
  r.target = std::move(target);
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

inline std::string b64(std::string_view s) {
  return crypto::base64UrlEncodeUnpadded(s);
}

// A JWT signed with `privateKeyPem` (the fixture key unless given).
inline std::string signedJwt(const json::Object& claims, const std::string& privateKeyPem = "",
                             std::string_view header = R"({"alg":"RS256","typ":"JWT"})") {
  const std::string pem =
      privateKeyPem.empty() ? ov::testing::readFixture("keys/rsa_pkcs8.pem") : privateKeyPem;
  auto key = crypto::parseRsaPrivateKey(pem);
  EXPECT_TRUE(key.has_value());
  auto claimText = json::toString(json::Value(claims));
  const std::string input = b64(header) + "." + b64(*claimText);
  auto signature = crypto::signRs256(*key, input);
  EXPECT_TRUE(signature.has_value());
  return input + "." + b64(*signature);
}

inline json::Object claimsAt(std::int64_t now, std::string scope = kCalendarScope) {
  return json::Object{{"iss", kAccount},
                      {"scope", std::move(scope)},
                      {"aud", kAudience},
                      {"iat", now - 10},
                      {"exp", now - 10 + 3600}};
}

inline std::string grantBody(const std::string& assertion) {
  return "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion;
}

inline Headers formHeaders() {
  return {{"Content-Type", "application/x-www-form-urlencoded"}};
}

class GoogleSandbox {
 public:
  // `files` are written into the folder the config's relative names are read from.
  explicit GoogleSandbox(std::string configText = "",
                         const std::vector<std::pair<std::string, std::string>>& files = {},
                         ServiceLimits limits = {})
      : configText_(std::move(configText)), limits_(limits) {
    for (const auto& [name, bytes] : files) dir_.write(name, bytes);
    start();
  }

  void start() {
    service_.reset();
    ServiceSetup setup;
    if (!configText_.empty()) {
      config_ = *json::parse(configText_);
      setup.config = &config_;
    }
    setup.configDir = dir_.path();
    setup.state = &state_;
    setup.now = [this] { return clock; };
    setup.limits = limits_;
    service_ = makeGoogleService(setup);
  }

  Service& service() { return *service_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  StateDir& state() { return state_; }

  Response call(Request r) { return service_->handle(r); }

  // A token of the given scope, from the token endpoint; for `subject` when one is given.
  std::string token(std::string scope = kCalendarScope, const std::string& subject = "") {
    json::Object claims = claimsAt(clock, std::move(scope));
    if (!subject.empty()) claims["sub"] = subject;
    auto answer = call(makeRequest("POST", "oauth2.googleapis.com", "/token",
                                   grantBody(signedJwt(claims)), formHeaders()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto body = json::parse(answer.body);
    return body->find("access_token")->asString();
  }

  Headers bearer(const std::string& token, Headers more = {}) {
    more.emplace_back("Authorization", "Bearer " + token);
    return more;
  }

  std::int64_t clock = kStartTime;

 private:
  ov::testing::TempDir dir_;
  StateDir state_{dir_.path()};
  std::string configText_;
  ServiceLimits limits_;
  json::Value config_;
  std::unique_ptr<Service> service_;
};

inline json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? std::move(*v) : json::Value();
}

inline std::string errorMessage(const Response& r) {
  auto v = json::parse(r.body);
  if (!v) return "<not json>";
  const json::Value* e = v->find("error");
  const json::Value* m = e != nullptr ? e->find("message") : nullptr;
  return m != nullptr && m->isString() ? m->asString() : "<no message>";
}

}  // namespace ov::sandbox::testing
