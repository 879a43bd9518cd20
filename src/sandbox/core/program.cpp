#include "sandbox/core/program.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>

#include "platform/crypto/random.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "sandbox/core/certificates.h"
#include "sandbox/core/control.h"
#include "sandbox/core/server.h"

namespace ov::sandbox {

const char* const kUsage =
    "usage: ov-sandbox [--port N] [--state DIR] [--config FILE] [--failure-rate P]\n"
    "                  [--errors 429,500,503] [--latency MS] [--stall HOST]\n"
    "                  [--google-key FILE]... [--graph-concurrency N] [--graph-requests N]\n"
    "                  [--google-calendar-rate N] [--idle-timeout S] [--ready-file FILE]\n"
    "                  [--reset]\n"
    "       ov-sandbox --make-google-key FILE [EMAIL]\n"
    "       ov-sandbox --help | --version\n"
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
    "  --ready-file FILE   write the export lines to FILE once serving (removed at the stop)\n"
    "  --reset             empty the state folder (the CA is kept) before starting\n"
    "  --make-google-key FILE [EMAIL]\n"
    "                      write a new service-account key file for EMAIL (default\n"
    "                      sandbox@ov-sandbox.iam.gserviceaccount.com) and exit\n";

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

// Letters, digits and ".-_+" around one '@', with a dot in the domain: the key file is JSON
// that ov-cli reads back, so nothing that needs escaping or spells another member.
bool validKeyEmail(const std::string& email) {
  const auto at = email.find('@');
  if (email.size() > 254 || at == 0 || at == std::string::npos ||
      email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  const auto dot = email.find('.', at);
  if (dot == std::string::npos || dot == at + 1 || email.back() == '.') return false;
  return email.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
             "@.-_+") == std::string::npos;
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
  std::size_t makeKeyArgs = 0;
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
    } else if (a == "--ready-file") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return fail("--ready-file needs a file");
      o.readyFile = *v;
    } else if (a == "--make-google-key") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return fail("--make-google-key needs a file");
      o.makeGoogleKey = *v;
      o.googleKeyEmail = kDefaultKeyEmail;
      makeKeyArgs = 2;
      if (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
        o.googleKeyEmail = args[++i];
        makeKeyArgs = 3;
      }
      if (!validKeyEmail(o.googleKeyEmail)) {
        return fail(
            "--make-google-key: the e-mail must look like name@project.iam.gserviceaccount.com");
      }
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
  if (o.makeGoogleKey && args.size() != makeKeyArgs) {
    return fail("--make-google-key takes a file and an e-mail, and no other option");
  }
  if (!o.faults.errors.empty() && o.faults.failureRate == 0) {
    return fail("--errors needs --failure-rate");
  }
  return o;
}

Result<std::string> makeGoogleKeyFile(const std::string& email) {
  auto pem = makeRsaKeyPem();
  if (!pem) return tl::unexpected(pem.error());
  auto keyId = crypto::secureRandomBytes(20);
  auto clientId = crypto::secureRandomBytes(21);
  if (!keyId || !clientId) return fail("no random bytes for the key file");
  std::string hexId;
  for (unsigned char c : *keyId) {
    hexId.push_back("0123456789abcdef"[c >> 4]);
    hexId.push_back("0123456789abcdef"[c & 15]);
  }
  std::string digits = "1";
  for (unsigned char c : *clientId) digits.push_back(static_cast<char>('0' + c % 10));
  // name@project.iam.gserviceaccount.com names its project; another domain gives "ov-sandbox".
  const auto at = email.find('@');
  const auto dot = email.find('.', at);
  std::string project = email.substr(at + 1, dot - at - 1);
  if (email.compare(dot, std::string::npos, ".iam.gserviceaccount.com") != 0)
    project = "ov-sandbox";
  std::string out = "{\n";
  const auto member = [&](const char* name, const std::string& value, bool last = false) {
    out += "  ";
    json::writeString(out, name);
    out += ": ";
    json::writeString(out, value);
    out += last ? "\n" : ",\n";
  };
  member("type", "service_account");
  member("project_id", project);
  member("private_key_id", hexId);
  member("private_key", *pem);
  member("client_email", email);
  member("client_id", digits);
  member("auth_uri", "https://accounts.google.com/o/oauth2/auth");
  member("token_uri", "https://oauth2.googleapis.com/token");
  member("auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs");
  member("client_x509_cert_url",
         "https://www.googleapis.com/robot/v1/metadata/x509/" + percentEncode(email, "-_.~"), true);
  out += "}\n";
  return out;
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

// Bytes written whole to a new file that must not exist yet, readable by its owner only.
Result<void> writeNewFile(const std::filesystem::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(file.string() + " exists; it is not overwritten");
    return fail("write " + file.string() + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(file.c_str());
      return fail("write " + file.string() + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail("write " + file.string() + ": " + std::strerror(errno));
  return {};
}

// The ready file appears whole or not at all: written beside itself under another name and
// renamed into place, so a script that waits for it never reads half the lines.
Result<void> writeReadyFile(const std::filesystem::path& file, const std::string& lines) {
  const std::filesystem::path temp = file.string() + ".tmp" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  if (auto written = writeNewFile(temp, lines); !written) return written;
  ::chmod(temp.c_str(), 0644);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    std::filesystem::remove(temp, ec);
    return fail("write " + file.string() + ": " + std::strerror(err));
  }
  return {};
}

// One sandbox per state folder: two would number their mails alike and overwrite each other's
// files. The lock is an flock on <state>/.lock, held until the process ends (a killed sandbox
// leaves no stale lock behind).
Result<int> lockStateFolder(const std::filesystem::path& dir) {
  const auto file = dir / std::string(kLockFile);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail("state folder " + dir.string() + " cannot be written: " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail("another ov-sandbox already serves the state folder " + dir.string() +
                  "; stop it or give this one another --state");
    }
    return fail("lock " + file.string() + ": " + std::strerror(err));
  }
  return fd;
}

// Every write goes through a temporary file whose name starts with a dot and ends in ".tmp";
// with the lock held, any such file left is from a write that was cut off.
void removeTemporaryFiles(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> left;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool temp = name.size() > 5 && name.compare(name.size() - 4, 4, ".tmp") == 0;
    // The CA writes <name>.tmp beside its files; everything else goes through StateDir.
    const bool caTemp = it.depth() == 1 && it->path().parent_path().filename() == kCaFolder;
    if (temp && (name[0] == '.' || caTemp) && it->is_regular_file(ec)) {
      left.push_back(it->path());
    }
  }
  for (const auto& file : left) fs::remove(file, ec);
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
  if (o.makeGoogleKey) {
    auto key = makeGoogleKeyFile(o.googleKeyEmail);
    if (!key) return error(key.error().text, 1);
    if (auto written = writeNewFile(*o.makeGoogleKey, *key); !written) {
      return error(written.error().text, 1);
    }
    return 0;
  }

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
  const bool fresh = !std::filesystem::exists(o.stateDir, ec);
  std::filesystem::create_directories(o.stateDir, ec);
  if (ec) return error("create " + o.stateDir.string() + ": " + ec.message(), 1);
  // It holds the CA's key, mails and conversations: its owner's alone, whatever the umask.
  if (fresh) ::chmod(o.stateDir.c_str(), 0700);
  auto stateDir = std::filesystem::weakly_canonical(std::filesystem::absolute(o.stateDir), ec);
  if (ec) return error("state folder " + o.stateDir.string() + ": " + ec.message(), 1);
  auto lock = lockStateFolder(stateDir);
  if (!lock) return error(lock.error().text, 1);
  removeTemporaryFiles(stateDir);
  if (o.reset) {
    if (auto r = emptyStateFolder(stateDir); !r) return error(r.error().text, 1);
    std::filesystem::remove(stateDir / std::string(kJournalFile), ec);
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
  serverOptions.rebuild = [&]() { return build(config, configDir, state, limits); };
  // A ready file of an earlier run must not pass for this one's.
  if (o.readyFile) std::filesystem::remove(*o.readyFile, ec);
  // The MCP endpoint's URL names the path its service was configured with (mcp.path).
  std::string mcpPath = "/api/v1/mcp/events";
  for (const auto& service : services) {
    if (auto path = service->directPath(); !path.empty()) {
      mcpPath = std::move(path);
      break;
    }
  }
  auto server = Server::start(std::move(services), std::move(serverOptions));
  if (!server) return error(server.error().text, 1);
  const auto port = std::to_string((*server)->port());
  const std::string lines =
      "export HTTPS_PROXY=http://127.0.0.1:" + port + "\n" +
      "export SSL_CERT_FILE=" + shellWord((*server)->caFile().string()) + "\n" +
      "export OV_SANDBOX_MCP_URL=" + shellWord("https://127.0.0.1:" + port + mcpPath) + "\n" +
      "# status page: http://127.0.0.1:" + port + "/\n";
  if (o.readyFile) {
    if (auto written = writeReadyFile(*o.readyFile, lines); !written) {
      (*server)->stop();
      return error(written.error().text, 1);
    }
  }
  std::cout << lines << std::flush;
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  (*server)->stop();
  if (o.readyFile) std::filesystem::remove(*o.readyFile, ec);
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
