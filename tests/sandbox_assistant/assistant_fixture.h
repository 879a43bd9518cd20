// A stand-in service of the assistant on a temporary state folder with a fixed clock, and the
// requests a client sends it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "sandbox/assistant/mcp_service.h"
#include "sandbox/assistant/openai_service.h"
#include "sandbox/core/service.h"
#include "support/test_support.h"

namespace ov::sandbox::testing {

inline constexpr std::int64_t kFixedNow = 1767225600;  // 2026-01-01T00:00:00Z

using Factory = std::unique_ptr<Service> (*)(const ServiceSetup&);

// One service over a folder that outlives it, so a second one can be started on the same state.
class Stand {
 public:
  explicit Stand(Factory factory) : factory_(factory), state_(dir_.path() / "state") {}

  // Starts (or restarts) the service with `config` (JSON text; empty for none).
  void start(const std::string& config = "") {
    service_.reset();
    if (config.empty()) {
      config_.reset();
    } else {
      auto parsed = json::parse(config);
      ASSERT_TRUE(parsed) << parsed.error().text;
      config_ = std::make_unique<json::Value>(std::move(*parsed));
    }
    ServiceSetup setup;
    setup.config = config_.get();
    setup.configDir = dir_.path();
    setup.state = &state_;
    setup.now = [] { return kFixedNow; };
    service_ = factory_(setup);
  }

  // The setup start() would use, for checking that a config is refused.
  void expectRefused(const std::string& config, const std::string& wanted) {
    auto parsed = json::parse(config);
    ASSERT_TRUE(parsed) << parsed.error().text;
    ServiceSetup setup;
    setup.config = &*parsed;
    setup.configDir = dir_.path();
    setup.state = &state_;
    setup.now = [] { return kFixedNow; };
    try {
      factory_(setup);
      ADD_FAILURE() << "accepted: " << config;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(wanted), std::string::npos)
          << config << " -> " << e.what();
    }
  }

  Service& service() { return *service_; }
  const StateDir& state() const { return state_; }
  const ov::testing::TempDir& dir() const { return dir_; }

 private:
  Factory factory_;
  ov::testing::TempDir dir_;
  StateDir state_;
  std::unique_ptr<json::Value> config_;
  std::unique_ptr<Service> service_;
};

inline Request post(std::string host, std::string path, std::string body, Headers headers) {
  Request r;
  r.host = std::move(host);
  r.method = "POST";
  r.target = path;
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The body of an answer as JSON; a failed test when it is not JSON.
inline json::Value bodyOf(const Response& r) {
  auto parsed = json::parse(r.body);
  EXPECT_TRUE(parsed) << r.body;
  return parsed ? std::move(*parsed) : json::Value();
}

inline std::string str(const json::Value* v) {
  return v && v->isString() ? v->asString() : std::string("<none>");
}

inline std::string encode(const json::Value& v) {
  return json::toString(v).value_or("");
}

}  // namespace ov::sandbox::testing
