// A Microsoft stand-in over a scratch state folder with a clock the test moves, and the requests
// ov-cli makes of it, built the way ov-cli builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/reader.h"
#include "sandbox/core/service.h"
#include "sandbox/microsoft/microsoft_service.h"
#include "support/test_support.h"

namespace ov::sandbox::testing {

// 2027-01-15T08:00:00Z
inline constexpr std::int64_t kStart = 1'800'000'000;

// One path segment as ov-cli encodes it: unreserved bytes and "@" stay, everything else %XX.
inline std::string segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

inline Request makeRequest(std::string host, std::string method, std::string target,
                           std::string body = {}, Headers headers = {}) {
  Request r;
  r.host = std::move(host);
  r.method = std::move(method);
  r.target = std::move(target);
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

inline json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.status << " " << r.body;
  return v ? std::move(*v) : json::Value();
}

// The text of a string member (nested with '/': "error/code"); empty when it is not one.
inline std::string member(const json::Value& v, std::string_view path) {
  const json::Value* at = &v;
  while (true) {
    const auto slash = path.find('/');
    at = at->isObject() ? at->find(path.substr(0, slash)) : nullptr;
    if (at == nullptr) return {};
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return at->isString() ? at->asString() : std::string();
}

class Sandbox {
 public:
  explicit Sandbox(std::string configText = "{}", ServiceLimits limits = {})
      : limits_(limits), configText_(std::move(configText)) {
    start();
  }

  // A new service over the same folder, as a restarted sandbox.
  void start() {
    auto config = json::parse(configText_);
    ASSERT_TRUE(config) << configText_;
    config_ = std::move(*config);
    ServiceSetup setup;
    setup.config = &config_;
    setup.configDir = dir_.path();
    setup.state = &state_;
    setup.now = [this] { return clock; };
    setup.limits = limits_;
    service = microsoft::makeMicrosoftService(setup);
  }

  Response send(Request r) { return service->handle(r); }

  Response tokenRequest(std::string tenant, std::string form, std::string method = "POST") {
    return send(makeRequest("login.microsoftonline.com", std::move(method),
                            "/" + tenant + "/oauth2/v2.0/token", std::move(form),
                            {{"Content-Type", "application/x-www-form-urlencoded"}}));
  }

  // A token from the grant as ov-cli asks for it.
  std::string token(const std::string& tenant = "contoso.onmicrosoft.com",
                    const std::string& client = "app-1", const std::string& secret = "s3cret") {
    Response r = tokenRequest(segment(tenant), "client_id=" + client + "&client_secret=" + secret +
                                                   "&grant_type=client_credentials&scope=https%"
                                                   "3A%2F%2Fgraph.microsoft.com%2F.default");
    EXPECT_EQ(r.status, 200) << r.body;
    return member(parsed(r), "access_token");
  }

  // A Graph call below /v1.0 with the bearer header ov-cli sends (none when `bearer` is empty).
  Response graph(std::string method, std::string target, std::string body = {},
                 Headers extra = {}) {
    if (bearer.empty()) bearer = token();
    Headers headers = {{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    for (auto& h : extra) headers.push_back(std::move(h));
    return send(makeRequest("graph.microsoft.com", std::move(method), "/v1.0" + target,
                            std::move(body), std::move(headers)));
  }

  std::optional<std::string> file(const std::string& relative) const {
    auto text = state_.readFile(relative);
    if (!text) return std::nullopt;
    return *text;
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::string status() const {
    std::string html;
    service->writeStatus(html);
    return html;
  }

  std::int64_t clock = kStart;
  std::string bearer;
  std::unique_ptr<Service> service;

 private:
  ServiceLimits limits_;
  std::string configText_;
  ov::testing::TempDir dir_;
  StateDir state_{dir_.path()};
  json::Value config_;
};

}  // namespace ov::sandbox::testing
