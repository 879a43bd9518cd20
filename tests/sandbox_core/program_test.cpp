#include "sandbox/core/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crypto/rsa.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/test_support.h"

namespace ov::sandbox {
namespace {

using namespace std::chrono_literals;

TEST(ProgramArguments, ReadsEveryOption) {
  auto o = parseArguments({"--port",
                           "0",
                           "--state",
                           "s",
                           "--config",
                           "c.json",
                           "--failure-rate",
                           "0.25",
                           "--errors",
                           "429,503",
                           "--latency",
                           "40",
                           "--stall",
                           "API.openai.com",
                           "--stall",
                           "graph.microsoft.com",
                           "--google-key",
                           "k1.json",
                           "--google-key",
                           "/abs/k2.json",
                           "--graph-concurrency",
                           "0",
                           "--graph-requests",
                           "20",
                           "--google-calendar-rate",
                           "7",
                           "--idle-timeout",
                           "5",
                           "--reset"});
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->stateDir, "s");
  EXPECT_EQ(o->configFile, std::filesystem::path("c.json"));
  EXPECT_DOUBLE_EQ(o->faults.failureRate, 0.25);
  EXPECT_EQ(o->faults.errors, (std::vector<int>{429, 503}));
  EXPECT_EQ(o->faults.latencyMs, 40);
  EXPECT_EQ(o->faults.stallHosts,
            (std::vector<std::string>{"api.openai.com", "graph.microsoft.com"}));
  ASSERT_EQ(o->googleKeys.size(), 2u);
  EXPECT_TRUE(o->googleKeys[0].is_absolute());
  EXPECT_EQ(o->googleKeys[0].filename(), "k1.json");
  EXPECT_EQ(o->googleKeys[1], "/abs/k2.json");
  EXPECT_TRUE(o->reset);
  EXPECT_EQ(o->graphConcurrency, 0);
  EXPECT_EQ(o->graphRequests, 20);
  EXPECT_EQ(o->googleCalendarPerMinute, 7);
  EXPECT_EQ(o->idleTimeoutSeconds, 5);

  auto defaults = parseArguments({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->port, 25000);
  EXPECT_EQ(defaults->stateDir, "ov-sandbox-state");
  EXPECT_FALSE(defaults->configFile);
  EXPECT_FALSE(defaults->reset);
  // Unset, the config or the documented values decide.
  EXPECT_FALSE(defaults->graphConcurrency);
  EXPECT_FALSE(defaults->idleTimeoutSeconds);
  const ServiceLimits limits;
  EXPECT_EQ(limits.graphConcurrency, 4);
  EXPECT_EQ(limits.graphRequests, 10000);
  EXPECT_EQ(limits.graphRateWindowSeconds, 600);
  EXPECT_EQ(limits.googleCalendarPerMinute, 600);
}

TEST(ProgramArguments, LimitsFromTheConfigSection) {
  ServiceLimits limits;
  ASSERT_TRUE(readServiceLimits(
      *json::parse(R"({"graphConcurrency":0,"googleCalendarPerMinute":9})"), limits));
  EXPECT_EQ(limits.graphConcurrency, 0);
  EXPECT_EQ(limits.googleCalendarPerMinute, 9);
  EXPECT_EQ(limits.graphRequests, 10000);
  for (const char* bad :
       {R"({"graphConcurency":1})", R"({"graphConcurrency":-1})", R"({"graphConcurrency":1.5})",
        R"({"graphConcurrency":"4"})", "[]", R"({"graphRateWindowSeconds":0})"}) {
    ServiceLimits l;
    EXPECT_FALSE(readServiceLimits(*json::parse(bad), l)) << bad;
  }
}

TEST(ProgramArguments, RefusesBadOnesClearly) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"--port"}, "--port needs a value"},
      {{"--port", "65536"}, "--port must be a number from 0 to 65535"},
      {{"--port", "-1"}, "--port must be"},
      {{"--port", "80x"}, "--port must be"},
      {{"--failure-rate", "1.5"}, "--failure-rate must be a number from 0 to 1"},
      {{"--failure-rate", "nan"}, "--failure-rate must be"},
      {{"--failure-rate", "0.5", "--errors", "200"}, "--errors must be"},
      {{"--failure-rate", "0.5", "--errors", "500,"}, "--errors must be"},
      {{"--errors", "500"}, "--errors needs --failure-rate"},
      {{"--latency", "-5"}, "--latency must be"},
      {{"--state", ""}, "--state needs a folder"},
      {{"--stall", ""}, "--stall needs a host"},
      {{"--graph-concurrency", "-1"}, "--graph-concurrency must be a whole number"},
      {{"--graph-requests", "x"}, "--graph-requests must be"},
      {{"--google-calendar-rate"}, "--google-calendar-rate needs a value"},
      {{"--idle-timeout", "0"}, "--idle-timeout must be a number of seconds from 1"},
      {{"--frobnicate"}, "unknown argument --frobnicate"},
      {{"extra"}, "unknown argument extra"},
  };
  for (const auto& c : cases) {
    auto o = parseArguments(c.args);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_NE(o.error().text.find(c.error), std::string::npos) << o.error().text;
  }
}

class ConfigService : public Service {
 public:
  explicit ConfigService(const ServiceSetup& setup) {
    if (setup.config) {
      auto text = json::toString(*setup.config);
      seen_ = text ? *text : "";
      if (const auto* path = setup.config->find("path"); path && path->isString()) {
        path_ = path->asString();
      }
      if (const auto* bad = setup.config->find("bad"); bad && bad->isBool() && bad->asBool()) {
        throw std::runtime_error("google: the config is bad");
      }
    }
  }
  std::string_view name() const override { return "google"; }
  std::vector<std::string> hosts() const override { return {"www.googleapis.com"}; }
  // A "path" in its config stands for an endpoint on the sandbox's own address.
  std::string directPath() const override { return path_; }
  Response handle(const Request&) override { return Response::json(200, seen_); }
  Response fault(int status) const override { return Response::json(status, "{}"); }
  void writeStatus(std::string& html) const override { html += htmlEscape(seen_); }

 private:
  std::string seen_;
  std::string path_;
};

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs runProgram in a child process; once `linesToWait` lines came out (or at once when 0),
// sends SIGTERM. Every wait is bounded. Run as root, the child takes the user `asUser` first
// when one is given, so that file modes hold for it.
Run runChild(std::vector<std::string> args, int linesToWait, uid_t asUser = 0) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe(outPipe), 0);
  EXPECT_EQ(::pipe(errPipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (asUser != 0 && ::geteuid() == 0 && (::setgid(asUser) != 0 || ::setuid(asUser) != 0)) {
      ::_exit(99);
    }
    args.insert(args.begin(), "ov-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto make = [](const ServiceSetup& s) { return std::make_unique<ConfigService>(s); };
    int rc = runProgram(static_cast<int>(args.size()), argv.data(),
                        std::vector<NamedServiceFactory>{{"google", make}});
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Run run;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool termSent = linesToWait == 0;
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    ::poll(fds, 2, 200);
    char buf[4096];
    if (outOpen && fds[0].revents) {
      ssize_t n = ::read(outPipe[0], buf, sizeof buf);
      if (n <= 0)
        outOpen = false;
      else
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    if (errOpen && fds[1].revents) {
      ssize_t n = ::read(errPipe[0], buf, sizeof buf);
      if (n <= 0)
        errOpen = false;
      else
        run.err.append(buf, static_cast<std::size_t>(n));
    }
    if (!termSent && std::count(run.out.begin(), run.out.end(), '\n') >= linesToWait) {
      ::kill(pid, SIGTERM);
      termSent = true;
    }
  }
  if (outOpen || errOpen) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return run;
}

TEST(Program, PrintsTheExportLinesServesAndStopsOnSigterm) {
  testing::TempDir dir;
  const auto state = dir.path() / "state";
  std::filesystem::create_directories(state / "mail");
  std::ofstream(state / "mail" / "old.eml") << "x";
  const auto config = dir.write("config.json", R"({"google":{"calendars":1}})");
  auto run = runChild({"--port", "0", "--state", state.string(), "--config", config, "--google-key",
                       "key.json", "--reset"},
                      4);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::istringstream lines(run.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 4u) << run.out;
  ASSERT_EQ(got[0].rfind("export HTTPS_PROXY=http://127.0.0.1:", 0), 0u);
  const std::string port =
      got[0].substr(std::string("export HTTPS_PROXY=http://127.0.0.1:").size());
  EXPECT_NE(port, "0");
  EXPECT_NE(port, "25000");
  EXPECT_EQ(got[1], "export SSL_CERT_FILE=" +
                        (std::filesystem::canonical(state) / "ca" / "ca.pem").string());
  EXPECT_EQ(got[2], "export OV_SANDBOX_MCP_URL=https://127.0.0.1:" + port + "/api/v1/mcp/events");
  EXPECT_EQ(got[3], "# status page: http://127.0.0.1:" + port + "/");
  EXPECT_TRUE(std::filesystem::exists(state / "ca" / "ca-key.pem"));
  EXPECT_FALSE(std::filesystem::exists(state / "mail")) << "--reset empties the state folder";
}

// What /bin/sh holds in `variable` after running the export lines: the lines must survive the
// shell whatever they name. Empty, with a failure recorded, when the shell does not end well.
std::string printedByShell(testing::TempDir& dir, const std::string& exports,
                           const std::string& variable) {
  const std::string script = dir.write("read.sh", exports + "printf '%s' \"$" + variable + "\"\n");
  FILE* shell = ::popen(("/bin/sh " + script).c_str(), "r");
  if (shell == nullptr) {
    ADD_FAILURE() << "no shell";
    return {};
  }
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf, shell);
  EXPECT_EQ(::pclose(shell), 0);
  return std::string(buf, n);
}

TEST(Program, ExportLinesSurviveTheShellWhateverTheStatePath) {
  testing::TempDir dir;
  const auto state = dir.path() / "my state's";
  auto run = runChild({"--port", "0", "--state", state.string()}, 4);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string exports = run.out.substr(0, run.out.find("export OV_SANDBOX_MCP_URL"));
  EXPECT_EQ(printedByShell(dir, exports, "SSL_CERT_FILE"),
            (std::filesystem::canonical(state) / "ca" / "ca.pem").string());
}

// The MCP URL follows the path the endpoint was configured with, and stays one word for the
// shell whatever the path holds.
TEST(Program, TheMcpUrlNamesTheConfiguredPath) {
  testing::TempDir dir;
  const auto config = dir.write("config.json", R"({"google":{"path":"/hooks/it's-mcp"}})");
  auto run =
      runChild({"--port", "0", "--state", (dir.path() / "state").string(), "--config", config}, 4);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto start = run.out.find("export OV_SANDBOX_MCP_URL=");
  ASSERT_NE(start, std::string::npos) << run.out;
  const std::string line = run.out.substr(start, run.out.find('\n', start) + 1 - start);
  const std::string port = run.out.substr(
      std::string("export HTTPS_PROXY=http://127.0.0.1:").size(),
      run.out.find('\n') - std::string("export HTTPS_PROXY=http://127.0.0.1:").size());
  EXPECT_EQ(printedByShell(dir, line, "OV_SANDBOX_MCP_URL"),
            "https://127.0.0.1:" + port + "/hooks/it's-mcp");
}

TEST(Program, RefusesAStateFolderItCannotWrite) {
  // A state folder made earlier, CA and all, then turned read-only: the program must not serve
  // and silently lose what it is sent.
  testing::TempDir dir;
  const auto state = dir.path() / "state";
  ASSERT_EQ(runChild({"--port", "0", "--state", state.string()}, 4).status, 0);
  const uid_t nobody = 65534;
  if (::geteuid() == 0) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
      ASSERT_EQ(::chown(entry.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chown(state.c_str(), nobody, nobody), 0);
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  }
  std::filesystem::permissions(
      state, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto run = runChild({"--port", "0", "--state", state.string()}, 0, nobody);
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("cannot be written"), std::string::npos) << run.err;
}

// Starts runProgram in a child that goes on serving; the caller stops it.
pid_t startServing(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    args.insert(args.begin(), "ov-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto make = [](const ServiceSetup& s) { return std::make_unique<ConfigService>(s); };
    ::_exit(runProgram(static_cast<int>(args.size()), argv.data(),
                       std::vector<NamedServiceFactory>{{"google", make}}));
  }
  return pid;
}

int stopServing(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A script waits for the ready file instead of counting printed lines; a second sandbox on the
// same state folder would overwrite the first one's mails, so it does not start.
TEST(Program, ReadyFileAndOneSandboxPerStateFolder) {
  testing::TempDir dir;
  const auto state = dir.path() / "state";
  const auto ready = dir.path() / "ready";
  std::ofstream(ready) << "export HTTPS_PROXY=http://127.0.0.1:1\n";  // from an earlier run
  const pid_t first =
      startServing({"--port", "0", "--state", state.string(), "--ready-file", ready.string()});
  std::string lines;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    lines = readAll(ready);
    if (lines.find("# status page") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
  EXPECT_EQ(lines.find("export HTTPS_PROXY=http://127.0.0.1:1\n"), std::string::npos);
  EXPECT_EQ(lines.rfind("export HTTPS_PROXY=http://127.0.0.1:", 0), 0u);

  for (const auto& spelling : {state, dir.path() / "." / "state" / ".." / "state"}) {
    auto second = runChild({"--port", "0", "--state", spelling.string()}, 0);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("another ov-sandbox already serves the state folder"),
              std::string::npos)
        << second.err;
  }
  EXPECT_EQ(stopServing(first), 0);
  EXPECT_FALSE(std::filesystem::exists(ready)) << "a stopped sandbox leaves no ready file";
  // The lock goes with the process: the folder serves again at once.
  EXPECT_EQ(runChild({"--port", "0", "--state", state.string()}, 4).status, 0);
}

// The folder holds the CA's key and every mail: its owner's alone even under umask 000. A write
// cut off by a kill leaves its temporary file, which the next start removes.
TEST(Program, StateFolderIsPrivateAndCutWritesAreCleanedUp) {
  testing::TempDir dir;
  const auto state = dir.path() / "state";
  const mode_t old = ::umask(0);
  auto run = runChild({"--port", "0", "--state", state.string()}, 4);
  ::umask(old);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& folder : {state, state / "ca"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  std::filesystem::create_directories(state / "mail");
  std::ofstream(state / "mail" / ".4242.7.tmp") << "half a mail";
  std::ofstream(state / "ca" / "ca.pem.tmp") << "half a certificate";
  std::ofstream(state / "mail" / "gmail-000001.eml") << "a whole mail";
  std::ofstream(state / "mail" / "report.tmp") << "not ours to remove";
  ASSERT_EQ(runChild({"--port", "0", "--state", state.string()}, 4).status, 0);
  EXPECT_FALSE(std::filesystem::exists(state / "mail" / ".4242.7.tmp"));
  EXPECT_FALSE(std::filesystem::exists(state / "ca" / "ca.pem.tmp"));
  EXPECT_TRUE(std::filesystem::exists(state / "mail" / "gmail-000001.eml"));
  EXPECT_TRUE(std::filesystem::exists(state / "mail" / "report.tmp"));
}

TEST(Program, MakesAGoogleKeyFileAndNeverOverwritesOne) {
  testing::TempDir dir;
  const auto file = dir.path() / "sa.json";
  auto made =
      runChild({"--make-google-key", file.string(), "tests@proj-7.iam.gserviceaccount.com"}, 0);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = json::parse(readAll(file));
  ASSERT_TRUE(key && key->isObject());
  const auto text = [&](const char* name) {
    const auto* v = key->find(name);
    return v && v->isString() ? v->asString() : std::string();
  };
  EXPECT_EQ(text("type"), "service_account");
  EXPECT_EQ(text("client_email"), "tests@proj-7.iam.gserviceaccount.com");
  EXPECT_EQ(text("project_id"), "proj-7");
  EXPECT_EQ(text("token_uri"), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(text("private_key_id").size(), 40u);
  EXPECT_TRUE(crypto::parseRsaPrivateKey(text("private_key"))) << "an RSA key ov-cli can sign with";

  const std::string before = readAll(file);
  auto again = runChild({"--make-google-key", file.string()}, 0);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_EQ(readAll(file), before);

  const auto plain = dir.path() / "default.json";
  ASSERT_EQ(runChild({"--make-google-key", plain.string()}, 0).status, 0);
  EXPECT_NE(readAll(plain).find(kDefaultKeyEmail), std::string::npos);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--make-google-key"},
        {"--make-google-key", (dir.path() / "x.json").string(), "no-at-sign"},
        {"--make-google-key", (dir.path() / "x.json").string(), "a\"b@c.d"},
        {"--make-google-key", (dir.path() / "x.json").string(), "a@b.c", "--reset"}}) {
    auto run = runChild(bad, 0);
    EXPECT_EQ(run.status, 2) << bad.back() << ": " << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json"));
}

TEST(Program, ReportsBadArgumentsAndConfigsWithStatus2) {
  testing::TempDir dir;
  const auto state = (dir.path() / "state").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const auto bad = dir.write("bad.json", R"({"google":{"bad":true}})");
  const auto typo = dir.write("typo.json", R"({"gogle":{}})");
  const auto notJson = dir.write("broken.json", R"({"google":)");
  const auto faults = dir.write("faults.json", R"({"faults":[{"status":700}]})");
  const auto limits = dir.write("limits.json", R"({"limits":{"graphConcurrency":"four"}})");
  const auto idle = dir.write("idle.json", R"({"limits":{"idleTimeout":0}})");
  const std::vector<Case> cases = {
      {"argument", {"--port", "x"}, "ov-sandbox: --port must be"},
      {"factory", {"--config", bad}, "ov-sandbox: google: the config is bad\n"},
      {"section", {"--config", typo}, "unknown section \"gogle\""},
      {"json", {"--config", notJson}, "ov-sandbox: config "},
      {"faults", {"--config", faults}, "faults[0].status"},
      {"limits", {"--config", limits}, "limits.graphConcurrency must be a whole number"},
      {"idle timeout", {"--config", idle}, "limits.idleTimeout must be a number of seconds"},
      {"missing file", {"--config", (dir.path() / "none.json").string()}, "ov-sandbox: config"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--port", "0", "--state", state});
    auto run = runChild(args, 0);
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
  }
  auto usage = runChild({"--nope"}, 0);
  EXPECT_NE(usage.err.find("usage: ov-sandbox"), std::string::npos);
  auto help = runChild({"--help"}, 0);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: ov-sandbox", 0), 0u);
}

}  // namespace
}  // namespace ov::sandbox
