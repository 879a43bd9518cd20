#include "sandbox/core/program.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <set>

#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/text/ascii.h"
#include "sandbox/core/certificates.h"
#include "sandbox/core/server.h"

namespace ov::sandbox {

const char* const kUsage =
    "usage: ov-sandbox [--port N] [--state DIR] [--config FILE] [--failure-rate P]\n"
    "                  [--errors 429,500,503] [--latency MS] [--stall HOST]\n"
    "                  [--google-key FILE]... [--graph-concurrency N] [--graph-requests N]\n"
    "                  [--google-calendar-rate N] [--idle-timeout S] [--reset] [--help]\n"
    "                  [--version]\n"
    "  --port N            listen on 127.0.0.1:N (default 25000; 0 takes a free port)\n"
    "  --state DIR         the state folder (default ./ov-sandbox-state)\n"
    "  --config FILE       a JSON config: sections google, microsoft, openai, mcp,\n"
    "                      faults, limits\n"
    "  --failure-rate P    answer this share of requests (0 to 1) with an error status\n"
    "  --errors LIST       the statuses to pick from (default 500)\n"
    "  --latency MS        wait this long before every service answer\n"
    "  --stall HOST        never answer requests to this host (may be repeated)\n"
    "  --google-key FILE   register a Google service-account key file (may be repeated)\n"
    "  --graph-concurrency N  Graph requests in flight per app and mailbox (default 4; 0: off)\n"
    "  --graph-requests N  Graph requests per app and mailbox in 10 minutes (default 10000;\n"
    "                      0: off)\n"
    "  --google-calendar-rate N  Calendar requests per user per minute (default 600; 0: off)\n"
    "  --idle-timeout S    close a kept connection after S seconds of silence (default 60)\n"
    "  --reset             empty the state folder (the CA is kept) before starting\n";

namespace {

constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;
constexpr int kMaxLatencyMs = 10 * 60 * 1000;
const std::set<std::string, std::less<>> kConfigSections = {"google", "microsoft", "openai",
                                                            "mcp",    "faults",    "limits"};
constexpr int kMaxLimit = 1000000000;
constexpr int kMaxIdleTimeoutSeconds = 24 * 3600;

bool parseInt(std::string_view s, long long lo, long long hi, long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= hi;
}

bool parseRate(const std::string& s, double& out) {
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(out) && out >= 0 && out <= 1;
}

}  // namespace

Result<ProgramOptions> parseArguments(const std::vector<std::string>& args) {
  ProgramOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--reset") {
      o.reset = true;
    } else if (a == "--port") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      long long n = 0;
      if (!parseInt(*v, 0, 65535, n)) return fail("--port must be a number from 0 to 65535");
      o.port = static_cast<std::uint16_t>(n);
    } else if (a == "--state") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return fail("--state needs a folder");
      o.stateDir = *v;
    } else if (a == "--config") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return fail("--config needs a file");
      o.configFile = *v;
    } else if (a == "--failure-rate") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (!parseRate(*v, o.faults.failureRate)) {
        return fail("--failure-rate must be a number from 0 to 1");
      }
    } else if (a == "--errors") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      o.faults.errors.clear();
      std::string_view rest = *v;
      for (;;) {
        auto comma = rest.find(',');
        long long n = 0;
        if (!parseInt(rest.substr(0, comma), 400, 599, n)) {
          return fail("--errors must be a comma-separated list of statuses from 400 to 599");
        }
        o.faults.errors.push_back(static_cast<int>(n));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (a == "--latency") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      long long n = 0;
      if (!parseInt(*v, 0, kMaxLatencyMs, n)) {
        return fail("--latency must be a number of milliseconds from 0 to " +
                    std::to_string(kMaxLatencyMs));
      }
      o.faults.latencyMs = static_cast<int>(n);
    } else if (a == "--stall") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return fail("--stall needs a host");
      o.faults.stallHosts.push_back(text::toLowerAscii(*v));
    } else if (a == "--graph-concurrency" || a == "--graph-requests" ||
               a == "--google-calendar-rate" || a == "--idle-timeout") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      const bool idle = a == "--idle-timeout";
      long long n = 0;
      if (!parseInt(*v, idle ? 1 : 0, idle ? kMaxIdleTimeoutSeconds : kMaxLimit, n)) {
        return fail(a + (idle ? " must be a number of seconds from 1 to " +
                                    std::to_string(kMaxIdleTimeoutSeconds)
                              : " must be a whole number from 0 up (0: no limit)"));
      }
      (a == "--graph-concurrency" ? o.graphConcurrency
       : a == "--graph-requests"  ? o.graphRequests
       : a == "--idle-timeout"    ? o.idleTimeoutSeconds
                                  : o.googleCalendarPerMinute) = static_cast<int>(n);
    } else if (a == "--google-key") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return fail("--google-key needs a file");
      std::error_code ec;
      auto abs = std::filesystem::absolute(*v, ec);
      o.googleKeys.push_back(ec ? std::filesystem::path(*v) : abs.lexically_normal());
    } else {
      return fail("unknown argument " + (a.size() > 64 ? a.substr(0, 64) + "..." : a));
    }
  }
  if (!o.faults.errors.empty() && o.faults.failureRate == 0) {
    return fail("--errors needs --failure-rate");
  }
  return o;
}

namespace {

// A word the shell reads back as it stands: plain path bytes as they are, anything else in
// single quotes, so that eval of an export line sets the whole path (spaces, quotes and all).
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+:@%,") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A state folder that is there but cannot be written would serve and then lose every request
// and event: found out before the first line is printed.
Result<void> checkWritable(const StateDir& state) {
  const std::string probe = ".write-check";
  if (auto written = state.writeFile(probe, ""); !written) {
    return fail("state folder " + state.root().string() +
                " cannot be written: " + written.error().text);
  }
  std::error_code ec;
  std::filesystem::remove(state.path(probe), ec);
  return {};
}

Result<void> resetState(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "ca") continue;
    std::filesystem::remove_all(it->path(), ec);
    if (ec) return fail("reset " + it->path().string() + ": " + ec.message());
  }
  return {};
}

int runWith(int argc, char** argv,
            const std::function<Result<std::vector<std::unique_ptr<Service>>>(
                const json::Value&, const std::filesystem::path&, StateDir&, const ServiceLimits&)>&
                build) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  auto parsed = parseArguments(args);
  if (!parsed) {
    std::cerr << "ov-sandbox: " << parsed.error().text << "\n" << kUsage;
    return 2;
  }
  ProgramOptions& o = *parsed;
  if (o.help) {
    std::cout << kUsage << std::flush;
    return 0;
  }
  if (o.version) {
    std::cout << "ov-sandbox " << OV_VERSION << "\n" << std::flush;
    return 0;
  }
  auto error = [](const std::string& message, int status) {
    std::cerr << "ov-sandbox: " << message << "\n";
    return status;
  };

  // The config first: a bad one should not leave a new state folder behind.
  json::Value config = json::Object{};
  std::filesystem::path configDir = std::filesystem::current_path();
  if (o.configFile) {
    auto text = fs::readFile(o.configFile->string(), kMaxConfigBytes);
    if (!text) return error("config: " + text.error().text, 2);
    auto value = json::parse(*text);
    if (!value) return error("config " + o.configFile->string() + ": " + value.error().text, 2);
    if (!value->isObject()) return error("config " + o.configFile->string() + ": not an object", 2);
    for (const auto& [name, v] : value->asObject()) {
      if (!kConfigSections.count(name)) {
        return error("config " + o.configFile->string() + ": unknown section \"" + name + "\"", 2);
      }
    }
    config = std::move(*value);
    std::error_code ec;
    configDir = std::filesystem::absolute(*o.configFile, ec).parent_path();
  }
  if (!o.googleKeys.empty()) {
    auto& google = config.asObject()["google"];
    if (google.isNull()) google = json::Object{};
    if (!google.isObject()) return error("config: google must be an object", 2);
    auto& accounts = google.asObject()["serviceAccounts"];
    if (accounts.isNull()) accounts = json::Array{};
    if (!accounts.isArray()) return error("config: google.serviceAccounts must be an array", 2);
    for (const auto& key : o.googleKeys) {
      accounts.asArray().push_back(json::Object{{"keyFile", key.string()}});
    }
  }
  ServiceLimits limits;
  int idleTimeoutSeconds = 60;
  if (const auto* section = config.find("limits")) {
    // "idleTimeout" belongs to the server, the rest to the services.
    json::Value serviceLimits = *section;
    if (serviceLimits.isObject()) {
      if (const json::Value* idle = section->find("idleTimeout")) {
        const double d = idle->isNumber() ? idle->asNumber() : 0;
        if (!(d >= 1 && d <= kMaxIdleTimeoutSeconds) ||
            d != static_cast<double>(static_cast<int>(d))) {
          return error("config: limits.idleTimeout must be a number of seconds from 1 to " +
                           std::to_string(kMaxIdleTimeoutSeconds),
                       2);
        }
        idleTimeoutSeconds = static_cast<int>(d);
        serviceLimits.asObject().erase("idleTimeout");
      }
    }
    if (auto read = readServiceLimits(serviceLimits, limits); !read) {
      return error("config: " + read.error().text, 2);
    }
  }
  if (o.graphConcurrency) limits.graphConcurrency = *o.graphConcurrency;
  if (o.graphRequests) limits.graphRequests = *o.graphRequests;
  if (o.googleCalendarPerMinute) limits.googleCalendarPerMinute = *o.googleCalendarPerMinute;
  if (o.idleTimeoutSeconds) idleTimeoutSeconds = *o.idleTimeoutSeconds;
  if (const auto* faults = config.find("faults")) {
    auto rules = parseFaultRules(*faults);
    if (!rules) return error("config: " + rules.error().text, 2);
    o.faults.rules = std::move(*rules);
  }

  std::error_code ec;
  std::filesystem::create_directories(o.stateDir, ec);
  if (ec) return error("create " + o.stateDir.string() + ": " + ec.message(), 1);
  auto stateDir = std::filesystem::weakly_canonical(std::filesystem::absolute(o.stateDir), ec);
  if (ec) return error("state folder " + o.stateDir.string() + ": " + ec.message(), 1);
  if (o.reset) {
    if (auto r = resetState(stateDir); !r) return error(r.error().text, 1);
  }
  StateDir state(stateDir);
  if (auto writable = checkWritable(state); !writable) return error(writable.error().text, 1);
  auto ca = CertificateAuthority::loadOrCreate(stateDir / "ca");
  if (!ca) return error(ca.error().text, 1);

  std::vector<std::unique_ptr<Service>> services;
  try {
    auto built = build(config, configDir, state, limits);
    if (!built) return error(built.error().text, 2);
    services = std::move(*built);
  } catch (const std::runtime_error& e) {
    return error(e.what(), 2);
  }

  // SIGTERM and SIGINT are taken by this thread alone (sigwait below); every thread the server
  // starts inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ServerOptions serverOptions;
  serverOptions.stateDir = stateDir;
  serverOptions.port = o.port;
  serverOptions.faults = o.faults;
  serverOptions.idleTimeout = std::chrono::seconds(idleTimeoutSeconds);
  serverOptions.ca = std::shared_ptr<CertificateAuthority>(std::move(*ca));
  auto server = Server::start(std::move(services), std::move(serverOptions));
  if (!server) return error(server.error().text, 1);
  const auto port = std::to_string((*server)->port());
  std::cout << "export HTTPS_PROXY=http://127.0.0.1:" << port << "\n"
            << "export SSL_CERT_FILE=" << shellWord((*server)->caFile().string()) << "\n"
            << "export OV_SANDBOX_MCP_URL=https://127.0.0.1:" << port << "/api/v1/mcp/events\n"
            << "# status page: http://127.0.0.1:" << port << "/\n"
            << std::flush;
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  (*server)->stop();
  return 0;
}

}  // namespace

int runProgram(int argc, char** argv, const std::vector<NamedServiceFactory>& factories) {
  return runWith(
      argc, argv,
      [&](const json::Value& config, const std::filesystem::path& configDir, StateDir& state,
          const ServiceLimits& limits) -> Result<std::vector<std::unique_ptr<Service>>> {
        std::vector<std::unique_ptr<Service>> services;
        for (const auto& factory : factories) {
          ServiceSetup setup;
          setup.config = config.find(factory.section);
          setup.configDir = configDir;
          setup.state = &state;
          setup.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
          setup.limits = limits;
          services.push_back(factory.make(setup));
        }
        return services;
      });
}

}  // namespace ov::sandbox
