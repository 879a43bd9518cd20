#include "sandbox/core/faults.h"

#include <chrono>
#include <cmath>

#include "platform/text/ascii.h"

namespace ov::sandbox {
namespace {

constexpr int kMaxLatencyMs = 10 * 60 * 1000;

bool pathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') {
    pattern.remove_suffix(1);
    return path.substr(0, pattern.size()) == pattern;
  }
  return pattern == path;
}

bool wholeNumber(const json::Value& v, double lo, double hi) {
  return v.isNumber() && std::isfinite(v.asNumber()) && std::floor(v.asNumber()) == v.asNumber() &&
         v.asNumber() >= lo && v.asNumber() <= hi;
}

}  // namespace

std::string FaultDecision::describe() const {
  std::string out;
  auto add = [&](std::string part) {
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (stall) add("stall");
  if (status != 0) add("status " + std::to_string(status));
  if (latencyMs > 0) add("latency " + std::to_string(latencyMs) + "ms");
  return out;
}

bool isFaultStatus(int status) {
  return status >= 400 && status <= 599;
}

Result<std::vector<FaultRule>> parseFaultRules(const json::Value& faults) {
  if (!faults.isArray()) return fail("faults must be an array of rules");
  std::vector<FaultRule> rules;
  std::size_t index = 0;
  for (const auto& item : faults.asArray()) {
    const std::string at = "faults[" + std::to_string(index++) + "]";
    if (!item.isObject()) return fail(at + " must be an object");
    FaultRule rule;
    for (const auto& member : item.asObject()) {
      const std::string& name = member.first;
      const json::Value& v = member.second;
      auto textMember = [&](std::string& out) -> Result<void> {
        if (!v.isString() || v.asString().empty()) {
          return fail(at + "." + name + " must be a non-empty string");
        }
        out = v.asString();
        return {};
      };
      Result<void> ok;
      if (name == "service") {
        ok = textMember(rule.service);
      } else if (name == "host") {
        ok = textMember(rule.host);
        rule.host = text::toLowerAscii(rule.host);
      } else if (name == "method") {
        ok = textMember(rule.method);
      } else if (name == "path") {
        ok = textMember(rule.path);
      } else if (name == "status") {
        if (!wholeNumber(v, 400, 599)) return fail(at + ".status must be a number from 400 to 599");
        rule.status = static_cast<int>(v.asNumber());
      } else if (name == "rate") {
        if (!v.isNumber() || !(v.asNumber() >= 0 && v.asNumber() <= 1)) {
          return fail(at + ".rate must be a number from 0 to 1");
        }
        rule.rate = v.asNumber();
      } else if (name == "times") {
        if (!wholeNumber(v, 1, 1e15)) return fail(at + ".times must be a positive whole number");
        rule.times = static_cast<std::int64_t>(v.asNumber());
      } else if (name == "latencyMs") {
        if (!wholeNumber(v, 0, kMaxLatencyMs)) {
          return fail(at + ".latencyMs must be a number from 0 to " +
                      std::to_string(kMaxLatencyMs));
        }
        rule.latencyMs = static_cast<int>(v.asNumber());
      } else if (name == "stall") {
        if (!v.isBool()) return fail(at + ".stall must be true or false");
        rule.stall = v.asBool();
      } else {
        return fail(at + " has an unknown member \"" + name + "\"");
      }
      if (!ok) return tl::unexpected(ok.error());
    }
    if (rule.status == 0 && rule.latencyMs == 0 && !rule.stall) {
      return fail(at + " needs a status, a latencyMs or \"stall\": true");
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

FaultInjector::FaultInjector(FaultOptions options) : options_(std::move(options)) {
  if (options_.failureRate > 0 && options_.errors.empty()) options_.errors.push_back(500);
  auto seed = options_.seed != 0
                  ? options_.seed
                  : static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        std::random_device{}();
  random_.seed(seed);
  for (auto& host : options_.stallHosts) host = text::toLowerAscii(host);
}

void FaultInjector::replaceRules(std::vector<FaultRule> rules) {
  std::lock_guard lock(mutex_);
  options_.rules = std::move(rules);
}

bool FaultInjector::roll(double rate) {
  if (rate >= 1) return true;
  if (rate <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(random_) < rate;
}

FaultDecision FaultInjector::decide(std::string_view service, std::string_view host,
                                    std::string_view method, std::string_view path) {
  FaultDecision d;
  d.latencyMs = options_.latencyMs;
  for (const auto& stallHost : options_.stallHosts) {
    if (text::equalFoldAscii(stallHost, host)) d.stall = true;
  }
  std::lock_guard lock(mutex_);
  // The first rule that matches and hits decides, whatever it does; only a request no rule hits
  // is left to --failure-rate. A rule spent by "times" no longer matches.
  bool ruleHit = false;
  for (auto& rule : options_.rules) {
    if (!rule.service.empty() && rule.service != service) continue;
    if (!rule.host.empty() && !text::equalFoldAscii(rule.host, host)) continue;
    if (!rule.method.empty() && !text::equalFoldAscii(rule.method, method)) continue;
    if (!pathMatches(rule.path, path)) continue;
    if (rule.times == 0 || !roll(rule.rate)) continue;
    if (rule.times > 0) --rule.times;
    d.status = rule.status;
    d.latencyMs += rule.latencyMs;
    d.stall = d.stall || rule.stall;
    ruleHit = true;
    break;
  }
  if (!ruleHit && !d.stall && roll(options_.failureRate)) {
    d.status = options_.errors[std::uniform_int_distribution<std::size_t>(
        0, options_.errors.size() - 1)(random_)];
  }
  return d;
}

}  // namespace ov::sandbox
