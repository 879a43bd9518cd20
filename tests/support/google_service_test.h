// The fixture of the tests of a Google service run in process: a fake token endpoint that issues
// one token, a fake of the API (Calendar and Gmail both point at it), a service-account key file
// that names that token endpoint, and a run whose clock stands still.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "services/run_context.h"
#include "support/test_support.h"

namespace ov::testing {

class GoogleServiceTest : public ::testing::Test {
 protected:
  explicit GoogleServiceTest(std::string token) : tokenText_(std::move(token)) {
    issueToken(",\"token_type\":\"Bearer\"");
    keyFile_ = serviceAccountKeyFile(token_.baseUrl() + "/token");
    dir_.write("key.json", keyFile_);
    ctx_.endpoints.googleApisBase = api_.baseUrl();
    ctx_.endpoints.gmailBase = api_.baseUrl() + "/";
    // Only the key file's token endpoint may be used.
    ctx_.endpoints.googleTokenUri = token_.baseUrl() + "/unused-default";
    ctx_.trustSettings.extraCaFile = fakes::testCaFile();
    ctx_.now = [] { return std::int64_t{1700000000}; };
  }

  // The token endpoint answers with the token, `more` members and a lifetime of an hour.
  void issueToken(const std::string& more = "") {
    const std::string body =
        "{\"access_token\":\"" + tokenText_ + "\"" + more + ",\"expires_in\":3600}";
    token_.on("POST", "/token", [body](const fakes::RecordedRequest&) { return reply(200, body); });
  }

  // The key file again, with `privateKey` (the test key when empty).
  void writeKeyFile(const std::string& privateKey) {
    dir_.write("key.json", serviceAccountKeyFile(token_.baseUrl() + "/token", privateKey));
  }
  std::string keyPath() const { return (dir_.path() / "key.json").string(); }

  // The JSON text `text` parsed, with "$KEY" standing for the key file's path.
  json::Value parseWithKey(std::string text) const {
    const auto at = text.find("$KEY");
    if (at != std::string::npos) text.replace(at, 4, keyPath());
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
  }

  const std::string tokenText_;
  fakes::FakeServer token_;
  fakes::FakeServer api_;
  services::RunContext ctx_;
  TempDir dir_;
  std::string keyFile_;  // the text of the key file first written
};

}  // namespace ov::testing
