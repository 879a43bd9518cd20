// Local fakes of the Microsoft identity platform's token endpoint and of Graph, and a run of one
// msgraph operation that returns the printed line.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "services/msgraph/msgraph.h"
#include "support/test_support.h"

namespace ov::testing {

// Recognisable credentials: a secret with bytes the form encoding changes, and a token.
inline constexpr const char* kSecret = "Sec+ret/With Space~9f8e7d6c5b4a";
inline constexpr const char* kSecretFormEncoded = "Sec%2Bret%2FWith+Space~9f8e7d6c5b4a";
inline constexpr const char* kToken = "eyJ0eXAi.GRAPH-TOKEN-THAT-MUST-NOT-LEAK.c2ln";
inline constexpr const char* kTokenPath = "/tenant-1/oauth2/v2.0/token";
// The data members of the client-credentials grant, to put into a data object.
inline const std::string kCredentials =
    "\"tenantID\":\"tenant-1\",\"clientID\":\"client-1\","
    "\"clientSecret\":" +
    jsonString(kSecret);

inline std::string failed(const std::string& message) {
  return "{\"success\":false,\"message\":" + jsonString(message) + "}\n";
}

// The header names the command chose, leaving out what the HTTPS client adds to every request.
inline std::set<std::string> ourHeaders(const fakes::RecordedRequest& r) {
  static const std::set<std::string> kTransport = {"host", "user-agent", "content-length"};
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!kTransport.count(lower)) names.insert(lower);
  }
  return names;
}

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.endpoints.microsoftLoginBase = login_.baseUrl();
    ctx_.endpoints.graphBase = graph_.baseUrl() + "/v1.0";
    ctx_.endpoints.graphDefaultScope = graph_.baseUrl() + "/.default";
    ctx_.trustSettings.extraCaFile = fakes::testCaFile();
    answerToken(200, std::string("{\"token_type\":\"Bearer\",\"expires_in\":3599,"
                                 "\"ext_expires_in\":3599,\"access_token\":\"") +
                         kToken + "\"}");
  }

  void answerToken(int status, std::string body) {
    login_.on("POST", kTokenPath,
              [status, body](const fakes::RecordedRequest&) { return reply(status, body); });
  }
  void answerGraph(const std::string& method, const std::string& path, int status,
                   std::string body) {
    graph_.on(method, "/v1.0" + path,
              [status, body](const fakes::RecordedRequest&) { return reply(status, body); });
  }

  // Runs `action` with the data given as JSON text and returns the printed line.
  std::string run(const std::string& action, const std::string& dataText) {
    auto data = json::parse(dataText);
    EXPECT_TRUE(data.has_value()) << dataText;
    // Each run has a secret set of its own, as each command of the front end has.
    ctx_.secrets = std::make_shared<services::Secrets>();
    services::MSGraphService service = services::NewMSGraphService(ctx_);
    const json::Value d = data ? *data : json::Value();
    if (action == "createEvent") return cli::JsonResult(service.CreateEvent(d), *ctx_.secrets);
    if (action == "modifyEvent") return cli::JsonResult(service.ModifyEvent(d), *ctx_.secrets);
    if (action == "deleteEvent") return cli::JsonResult(service.DeleteEvent(d), *ctx_.secrets);
    if (action == "getEvent") return cli::JsonResult(service.GetEvent(d), *ctx_.secrets);
    ADD_FAILURE() << "no action " << action;
    return {};
  }

  fakes::FakeServer login_;
  fakes::FakeServer graph_;
  services::RunContext ctx_;
};

}  // namespace ov::testing
