// Faults the sandbox injects before a service sees a request: a random error status, a delay,
// or no answer at all, from the command line and from the config file's "faults" rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::sandbox {

struct FaultRule {
  std::string service;  // empty: any
  std::string host;     // empty: any
  std::string method;   // empty: any (compared without regard to case)
  std::string path;     // empty: any; "prefix*" matches every path that starts with prefix
  int status = 0;       // 0: none
  double rate = 1.0;
  std::int64_t times = -1;  // requests it may still hit; negative: no limit
  int latencyMs = 0;
  bool stall = false;
};

struct FaultOptions {
  double failureRate = 0;
  std::vector<int> errors;  // empty with a rate: 500
  int latencyMs = 0;
  std::vector<std::string> stallHosts;
  std::vector<FaultRule> rules;
  std::uint64_t seed = 0;  // 0: from the clock
};

// What happens to one request.
struct FaultDecision {
  int status = 0;  // 0: the service answers
  int latencyMs = 0;
  bool stall = false;
  // For the request log: "status 503", "latency 200ms", "stall"; empty when nothing was done.
  std::string describe() const;
};

// Reads the config's "faults" array. Errors name the rule ("faults[2].status must be ...").
Result<std::vector<FaultRule>> parseFaultRules(const json::Value& faults);

// Statuses the sandbox may inject (4xx and 5xx).
bool isFaultStatus(int status);

class FaultInjector {
 public:
  explicit FaultInjector(FaultOptions options);
  // Thread-safe: the rules' counts are taken under a lock, the generator too.
  FaultDecision decide(std::string_view service, std::string_view host, std::string_view method,
                       std::string_view path);
  // Puts `rules` in place of the current rules (their counts start afresh); the command line's
  // rate, latency and stalls stay.
  void replaceRules(std::vector<FaultRule> rules);

 private:
  bool roll(double rate);  // under mutex_

  FaultOptions options_;
  std::mutex mutex_;
  std::mt19937_64 random_;
};

}  // namespace ov::sandbox
