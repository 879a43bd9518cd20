#include "sandbox/core/faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/json/reader.h"
#include "sandbox/core/request_log.h"

namespace ov::sandbox {
namespace {

std::vector<FaultRule> rulesOf(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  auto rules = parseFaultRules(*value);
  EXPECT_TRUE(rules) << text << ": " << (rules ? "" : rules.error().text);
  return rules ? *rules : std::vector<FaultRule>{};
}

TEST(FaultRules, RefusesRulesThatCannotWork) {
  struct Case {
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"status":500})", "faults must be an array"},
      {R"([1])", "faults[0] must be an object"},
      {R"([{"status":500},{"path":"/x"}])", "faults[1] needs a status"},
      {R"([{"status":200}])", "faults[0].status must be a number from 400 to 599"},
      {R"([{"status":"500"}])", "faults[0].status"},
      {R"([{"status":500.5}])", "faults[0].status"},
      {R"([{"status":500,"rate":2}])", "faults[0].rate must be a number from 0 to 1"},
      {R"([{"status":500,"times":0}])", "faults[0].times must be a positive whole number"},
      {R"([{"latencyMs":-1}])", "faults[0].latencyMs"},
      {R"([{"stall":"yes"}])", "faults[0].stall must be true or false"},
      {R"([{"status":500,"path":""}])", "faults[0].path must be a non-empty string"},
      {R"([{"status":500,"sevrice":"google"}])", "unknown member \"sevrice\""},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto rules = parseFaultRules(*value);
    ASSERT_FALSE(rules) << c.json;
    EXPECT_NE(rules.error().text.find(c.error), std::string::npos)
        << c.json << " -> " << rules.error().text;
  }
}

TEST(FaultInjector, RulesMatchByServiceHostMethodAndPath) {
  FaultOptions options;
  options.rules = rulesOf(R"([
    {"service":"microsoft","method":"post","path":"/v1.0/$batch","status":429},
    {"host":"gmail.googleapis.com","path":"/gmail/v1/*","status":503},
    {"service":"openai","latencyMs":20},
    {"host":"www.googleapis.com","stall":true}
  ])");
  FaultInjector faults(options);
  struct Case {
    const char* service;
    const char* host;
    const char* method;
    const char* path;
    int status;
    int latencyMs;
    bool stall;
  };
  const std::vector<Case> cases = {
      {"microsoft", "graph.microsoft.com", "POST", "/v1.0/$batch", 429, 0, false},
      {"microsoft", "graph.microsoft.com", "GET", "/v1.0/$batch", 0, 0, false},
      {"microsoft", "graph.microsoft.com", "POST", "/v1.0/$batch/x", 0, 0, false},
      {"google", "gmail.googleapis.com", "POST", "/gmail/v1/users/me/messages/send", 503, 0, false},
      {"google", "GMAIL.googleapis.com", "POST", "/gmail/v1/", 503, 0, false},
      {"google", "gmail.googleapis.com", "POST", "/gmail/v2/x", 0, 0, false},
      {"openai", "api.openai.com", "POST", "/v1/chat/completions", 0, 20, false},
      {"google", "www.googleapis.com", "GET", "/calendar/v3/x", 0, 0, true},
      {"google", "oauth2.googleapis.com", "POST", "/token", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto d = faults.decide(c.service, c.host, c.method, c.path);
    EXPECT_EQ(d.status, c.status) << c.host << c.path;
    EXPECT_EQ(d.latencyMs, c.latencyMs) << c.host << c.path;
    EXPECT_EQ(d.stall, c.stall) << c.host << c.path;
  }
}

TEST(FaultInjector, CountsTimesExactlyAcrossThreads) {
  FaultOptions options;
  options.rules = rulesOf(R"([{"path":"/x*","status":500,"times":250}])");
  FaultInjector faults(options);
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (faults.decide("s", "h", "GET", "/x/1").status == 500) ++hits;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 250);
  EXPECT_EQ(faults.decide("s", "h", "GET", "/x").status, 0);
}

TEST(FaultInjector, CommandLineRateLatencyAndStall) {
  FaultOptions options;
  options.failureRate = 1;
  options.errors = {429, 500, 503};
  options.latencyMs = 30;
  options.stallHosts = {"API.openai.com"};
  options.seed = 42;
  FaultInjector faults(options);
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    auto d = faults.decide("google", "www.googleapis.com", "GET", "/");
    seen.insert(d.status);
    EXPECT_EQ(d.latencyMs, 30);
    EXPECT_FALSE(d.stall);
  }
  EXPECT_EQ(seen, (std::set<int>{429, 500, 503}));
  auto stalled = faults.decide("openai", "api.openai.com", "POST", "/v1/chat/completions");
  EXPECT_TRUE(stalled.stall);
  EXPECT_EQ(stalled.status, 0);
  EXPECT_EQ(stalled.describe(), "stall, latency 30ms");

  // A rule that hits decides, even one that only delays: the rate is for the requests it misses.
  FaultOptions delayed = options;
  delayed.stallHosts.clear();
  FaultRule slowToken;
  slowToken.path = "/token";
  slowToken.latencyMs = 100;
  delayed.rules = {slowToken};
  FaultInjector delayedFaults(delayed);
  auto slow = delayedFaults.decide("google", "oauth2.googleapis.com", "POST", "/token");
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(slow.latencyMs, 130);
  EXPECT_NE(delayedFaults.decide("google", "www.googleapis.com", "GET", "/x").status, 0);

  FaultOptions rateOnly;
  rateOnly.failureRate = 1;
  EXPECT_EQ(FaultInjector(rateOnly).decide("a", "b", "GET", "/").status, 500);

  FaultOptions half;
  half.failureRate = 0.5;
  half.seed = 7;
  FaultInjector halfFaults(half);
  int failed = 0;
  for (int i = 0; i < 2000; ++i) failed += halfFaults.decide("a", "b", "GET", "/").status != 0;
  EXPECT_GT(failed, 800);
  EXPECT_LT(failed, 1200);
  EXPECT_EQ(FaultInjector(FaultOptions{}).decide("a", "b", "GET", "/").describe(), "");
}

TEST(RequestLogLine, HoldsTheFieldsInOrderAndNothingElse) {
  LogEntry entry;
  entry.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781537988123));
  entry.host = "graph.microsoft.com";
  entry.method = "GET";
  entry.target = "/v1.0/users/a\"b/events?$top=1";
  entry.status = 200;
  entry.ms = 3;
  EXPECT_EQ(logLine(entry),
            "{\"time\":\"2026-06-15T15:39:48.123Z\",\"host\":\"graph.microsoft.com\",\"method\":"
            "\"GET\",\"target\":\"/v1.0/users/a\\\"b/events?$top=1\",\"status\":200,\"ms\":3}");
  entry.fault = "status 503";
  EXPECT_NE(logLine(entry).find(",\"ms\":3,\"fault\":\"status 503\"}"), std::string::npos);
  EXPECT_EQ(rfc3339Millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(5))),
            "1970-01-01T00:00:00.005Z");
}

// An upload URL carries its key in the query, as Outlook's do: the log must keep the route and
// drop the key, whatever the parameter's case or place.
TEST(RequestLogTarget, MasksCredentialParametersOnly) {
  struct Case {
    std::string target;
    std::string logged;
  };
  const Case cases[] = {
      {"/v1.0/users/a/events", "/v1.0/users/a/events"},
      {"/v1.0/users/a/events?$select=subject&$top=1",
       "/v1.0/users/a/events?$select=subject&$top=1"},
      {"/_sandbox/upload/u1?authtoken=k3y", "/_sandbox/upload/u1?authtoken=***"},
      {"/x?a=1&AuthToken=k3y&b=2", "/x?a=1&AuthToken=***&b=2"},
      {"/x?access_token=t&key=k&sig=s&code=c", "/x?access_token=***&key=***&sig=***&code=***"},
      {"/_sandbox/upload/u1?auth%74oken=k3y", "/_sandbox/upload/u1?auth%74oken=***"},
      {"/x?api%5Fkey=k&%41PIKEY=k&client+secret=x",
       "/x?api%5Fkey=***&%41PIKEY=***&client+secret=x"},
      {"/x?token", "/x?token"},
      {"/x?&&tokens=1", "/x?&&tokens=1"},
      {"/x?", "/x?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loggedTarget(c.target), c.logged) << c.target;
  }
}

TEST(RequestLogTarget, RecordKeepsNoKeyInFileOrMemory) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "masked-requests.jsonl";
  std::filesystem::remove(file);
  {
    RequestLog log(file);
    LogEntry entry;
    entry.host = "graph.microsoft.com";
    entry.method = "PUT";
    entry.target = "/_sandbox/upload/u1?authtoken=secret-upload-key";
    entry.status = 200;
    log.record(entry);
    ASSERT_EQ(log.latest().size(), 1u);
    EXPECT_EQ(log.latest()[0].target, "/_sandbox/upload/u1?authtoken=***");
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("authtoken=***"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-upload-key"), std::string::npos) << text;
}

}  // namespace
}  // namespace ov::sandbox
