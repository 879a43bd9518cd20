// What the tests that run whole commands against the fakes share: where the fakes stand in for
// the services of a run, the text of a command, the MCP endpoint's answers to the handshake, and
// the bearer tokens a fake token endpoint hands out and the fake APIs take.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "services/run_context.h"
#include "support/test_support.h"

namespace ov::testing {

inline constexpr const char* kMcpPath = "/api/v1/mcp/events";

// The fakes that stand in for each service of a run (one fake may stand in for several).
struct ServiceFakes {
  const fakes::FakeServer& google;  // the Google APIs and Gmail
  const fakes::FakeServer& login;   // the Microsoft identity platform
  const fakes::FakeServer& graph;
  const fakes::FakeServer& chat;
  const fakes::FakeServer& mcp;
};

// Points every endpoint of `ctx` but the default Google token endpoint at its fake, and trusts
// the fakes' certificate authority.
inline void pointAt(services::RunContext& ctx, const ServiceFakes& f) {
  ctx.endpoints.googleApisBase = f.google.baseUrl();
  ctx.endpoints.gmailBase = f.google.baseUrl() + "/";
  ctx.endpoints.microsoftLoginBase = f.login.baseUrl();
  ctx.endpoints.graphBase = f.graph.baseUrl() + "/v1.0";
  ctx.endpoints.graphDefaultScope = f.graph.baseUrl() + "/.default";
  ctx.endpoints.openAIBase = f.chat.baseUrl() + "/v1";
  ctx.endpoints.mcpDefaultEndpoint = f.mcp.baseUrl() + kMcpPath;
  ctx.trustSettings.extraCaFile = fakes::testCaFile();
}

// The input line of one command.
inline std::string command(const std::string& service, const std::string& action,
                           const std::string& data) {
  return "{\"service\":\"" + service + "\",\"action\":\"" + action + "\",\"data\":" + data + "}";
}

// The MCP endpoint through the handshake: "initialize" answered, then any other call with the
// tool list `tools` (a JSON array).
inline fakes::Reply mcpHandshake(const fakes::RecordedRequest& r, const std::string& tools = "[]") {
  const auto body = json::parse(r.body);
  const auto* method = body ? body->find("method") : nullptr;
  if (method && method->isString() && method->asString() == "initialize") {
    return reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})");
  }
  return reply(200, R"({"jsonrpc":"2.0","id":2,"result":{"tools":)" + tools + "}}");
}

// Bearer tokens: the ones a fake token endpoint has issued and the services still take, beside
// the `standing` ones they always take until revoked.
class IssuedTokens {
 public:
  explicit IssuedTokens(std::set<std::string> standing = {})
      : standing_(std::move(standing)), valid_(standing_) {}

  // A token endpoint's answer with a fresh token, `prefix` and a serial number.
  fakes::Reply issue(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    const std::string token = prefix + std::to_string(++issued_);
    valid_.insert(token);
    return reply(200, "{\"access_token\":" + jsonString(token) +
                          ",\"token_type\":\"Bearer\",\"expires_in\":3600}");
  }
  // Whether the request carries a bearer token the services take.
  bool authorised(const fakes::RecordedRequest& r) const {
    std::lock_guard lock(mutex_);
    const std::string header = r.header("Authorization");
    return header.rfind("Bearer ", 0) == 0 && valid_.count(header.substr(7)) > 0;
  }
  // The issued tokens still taken, in order of their text.
  std::vector<std::string> issued() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& token : valid_) {
      if (standing_.count(token) == 0) out.push_back(token);
    }
    return out;
  }
  // As after a restart of the services: no issued token is taken any more.
  void revokeIssued() {
    std::lock_guard lock(mutex_);
    valid_ = standing_;
  }

 private:
  const std::set<std::string> standing_;
  mutable std::mutex mutex_;
  std::set<std::string> valid_;
  int issued_ = 0;
};

}  // namespace ov::testing
