// Every payload and printed line of the reference pages is run through the built ov-cli against
// a real ov-sandbox process, so an example that the services would refuse, or answer otherwise
// than the page shows, fails here. The line must be the page's byte for byte, except the values
// only the service chooses (ids, etags, times, a mailbox's display name), which are compared by
// their form. The few examples the sandbox cannot produce (an answer part the service left
// out, a reply with no choices) are named below with the reason; they run against the
// in-process fakes of examples_test.cpp, as do the request bodies the pages show.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "docs/doc_examples.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace ov::docs_test;
using ov::json::Value;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string jsonText(const Value& v) {
  return ov::json::toString(v).value();
}

struct Finished {
  int status = -1;  // the exit status; -1 when it was killed or did not end in time
  std::string out;
};

// Runs a program with exactly the given environment and standard input from /dev/null, and
// gathers its standard output. A program still running after `limit` is killed.
Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, std::chrono::seconds limit) {
  Finished done;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return done;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return done;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    done.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!timedOut && WIFEXITED(status)) done.status = WEXITSTATUS(status);
  return done;
}

// One ov-sandbox process on a free port of 127.0.0.1 with a state folder of its own, stopped
// at the end. Its start and every control request have a time limit.
class SandboxProcess {
 public:
  SandboxProcess(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const auto ready = dir / "sandbox.ready";
    const std::string state = (dir / "state").string();
    std::vector<std::string> all{"--port", "0", "--state", state, "--ready-file", ready.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv{const_cast<char*>(OV_SANDBOX_BINARY)};
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = (dir / "sandbox.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, OV_SANDBOX_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      problem_ = "ov-sandbox could not be started";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines = readFile(ready);
      if (lines.find("# status page") != std::string::npos) break;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        problem_ = "ov-sandbox ended: " + readFile(err);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (const auto& [name, value] : exportsOf(lines)) {
      if (name == "HTTPS_PROXY") proxy_ = value;
      if (name == "SSL_CERT_FILE") caFile_ = value;
      if (name == "OV_SANDBOX_MCP_URL") mcpUrl_ = value;
    }
    std::smatch port;
    if (std::regex_match(proxy_, port, std::regex("http://127\\.0\\.0\\.1:([0-9]+)"))) {
      port_ = std::stoi(port[1]);
    }
    if (port_ == 0 || caFile_.empty() || mcpUrl_.empty()) {
      problem_ = "no usable ready lines within 30 s: " + lines + readFile(err);
    }
    state_ = state;
  }

  ~SandboxProcess() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  const std::string& problem() const { return problem_; }
  const std::string& mcpUrl() const { return mcpUrl_; }
  const std::filesystem::path& state() const { return state_; }

  // What ov-cli gets: the export lines and nothing else of this process's environment, so no
  // proxy or trust setting of the machine can lead it elsewhere.
  std::vector<std::string> environment() const {
    return {"HTTPS_PROXY=" + proxy_, "SSL_CERT_FILE=" + caFile_, "PATH=/usr/bin:/bin"};
  }

  // A control request (POST with a JSON body, or GET): the status and the body.
  std::pair<int, std::string> control(const std::string& method, const std::string& path,
                                      const std::string& body = "") const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {0, "no socket"};
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::pair<int, std::string> answer{0, ""};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string request = method + " " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nConnection: close\r\n";
      if (method == "POST") {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
      }
      request += "\r\n" + body;
      std::string got;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        char buf[16384];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
          got.append(buf, static_cast<std::size_t>(n));
        }
      }
      std::smatch status;
      if (std::regex_search(got, status, std::regex("^HTTP/1\\.1 ([0-9]{3}) "))) {
        answer.first = std::stoi(status[1]);
      }
      const auto headEnd = got.find("\r\n\r\n");
      if (headEnd != std::string::npos) answer.second = got.substr(headEnd + 4);
    }
    ::close(fd);
    return answer;
  }

 private:
  // The name and value of each export line, a value in single quotes read as the shell does.
  static std::vector<std::pair<std::string, std::string>> exportsOf(const std::string& lines) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, std::regex("export ([A-Z_]+)=(.*)"))) continue;
      std::string value = m[2];
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = std::regex_replace(value.substr(1, value.size() - 2), std::regex("'\\\\''"), "'");
      }
      out.emplace_back(m[1], value);
    }
    return out;
  }

  pid_t pid_ = 0;
  int port_ = 0;
  std::string proxy_, caFile_, mcpUrl_, problem_;
  std::filesystem::path state_;
};

// The values only the service chooses, each with the form it must have. A printed line and the
// page's example are compared with these values put aside.
struct ChosenValue {
  const char* member;
  const char* form;
};
const ChosenValue kChosen[] = {
    // Google's generated ids are base32hex; ev1, ev2 are the pages' ids, loaded as fixtures.
    {"id", "[a-v0-9]{5,1024}|ev[0-9]|AA[MQ]k[A-Za-z0-9+/=_-]{8,}"},
    {"etag", R"(\\"[0-9]{6,}\\")"},
    {"iCalUID", "[a-v0-9]{5,1024}@google\\.com|ev[0-9]@google\\.com"},
    {"htmlLink", "https://www\\.google\\.com/calendar/event\\?eid=[A-Za-z0-9_-]+"},
    {"created", "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"},
    {"updated", "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"},
    {"@odata.etag", R"(W/\\"[A-Za-z0-9+/]+=*\\")"},
    {"changeKey", "[A-Za-z0-9+/]+=*"},
    {"iCalUId", "040000008200E00074C5B7101A82E008[0-9A-F]{8,}"},
    {"webLink",
     "https://outlook\\.office365\\.com/owa/\\?itemid=[A-Za-z0-9%_.~@-]+"
     "\\\\u0026exvsurl=1\\\\u0026path=/calendar/item"},
    {"createdDateTime", "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}Z"},
    {"lastModifiedDateTime", "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}Z"},
    // Graph's innerError of an error answer.
    {"date", "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"},
    {"request-id", "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"},
    {"client-request-id", "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"},
};

// `line` with every chosen value replaced by <member>; the values of the wrong form are added
// to `wrong`. The organizer's display name is the mailbox's, which the sandbox does not know:
// any non-empty name passes.
std::string withoutChosenValues(const std::string& line, std::vector<std::string>* wrong) {
  static const std::regex member(R"re(([{,])"([A-Za-z@.-]+)":"((?:[^"\\]|\\.)*)")re");
  std::string out;
  auto from = line.cbegin();
  for (std::sregex_iterator it(line.begin(), line.end(), member), end; it != end; ++it) {
    const std::string name = (*it)[2];
    const ChosenValue* kind = nullptr;
    for (const auto& c : kChosen) {
      if (name == c.member) kind = &c;
    }
    if (kind == nullptr) continue;
    const std::string value = (*it)[3];
    if (wrong && !std::regex_match(value, std::regex(kind->form))) {
      wrong->push_back(name + ": " + value);
    }
    out.append(from, (*it)[0].first);
    out += (*it)[1].str() + "\"" + name + "\":\"<" + name + ">\"";
    from = (*it)[0].second;
  }
  out.append(from, line.cend());
  // The same values inside a text that quotes an answer (an error body in a message).
  static const std::regex quoted(
      R"re(\\"(date|request-id|client-request-id)\\":\\"([^"\\]*)\\")re");
  std::string unquoted;
  auto rest = out.cbegin();
  for (std::sregex_iterator it(out.begin(), out.end(), quoted), end; it != end; ++it) {
    const std::string name = (*it)[1];
    for (const auto& c : kChosen) {
      if (wrong && name == c.member && !std::regex_match((*it)[2].str(), std::regex(c.form))) {
        wrong->push_back(name + ": " + (*it)[2].str());
      }
    }
    unquoted.append(rest, (*it)[0].first);
    unquoted += "\\\"" + name + "\\\":\\\"<" + name + ">\\\"";
    rest = (*it)[0].second;
  }
  unquoted.append(rest, out.cend());
  out = std::move(unquoted);
  static const std::regex organizerName(
      R"re(("organizer":\{"emailAddress":\{"address":"[^"]*","name":")[^"\\]+")re");
  return std::regex_replace(out, organizerName, "$1<name>\"");
}

class DocsOnSandbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ov::testing::TempDir();
    const auto& d = dir_->path();
    // The pages' service account, whose key the sandbox checks every signature with.
    const std::string key = (d / "sa.json").string();
    const auto made = runProgram(
        OV_SANDBOX_BINARY, {"--make-google-key", key, "booking@orvanta.iam.gserviceaccount.com"},
        {"PATH=/usr/bin:/bin"}, 30s);
    ASSERT_EQ(made.status, 0) << "--make-google-key";
    dir_->write("confirmation.pdf", kPdf);
    dir_->write("booking.ics", kIcs);
    writeAssistantScript(d);
    dir_->write("config.json", R"({
  "microsoft": {"tokens": ["<access token>"]},
  "openai": {"apiKey": "sk-...", "script": "script.json"},
  "mcp": {"apiKey": "mcp-key", "tools": "tools.json"}
})");
    sandbox_ =
        new SandboxProcess(d, {"--config", (d / "config.json").string(), "--google-key", key});
  }

  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // The assistant's page shows what the model and the knowledge base said: the sandbox's
  // script asks for the page's tool calls in order and then gives the page's words, and its
  // tools file answers each call with the page's response.
  static void writeAssistantScript(const std::filesystem::path& d) {
    const auto examples = examplesOf(readPage("openai.md"));
    const Example* payload = nullptr;
    const Example* shown = nullptr;
    for (const auto& e : examples) {
      if (e.kind == Kind::Payload && !payload) payload = &e;
      if (e.kind == Kind::Result && e.text.find("Prompt sent successfully") != std::string::npos)
        shown = &e;
    }
    ASSERT_TRUE(payload && shown);
    auto record = ov::json::parse(shown->text);
    auto command = ov::json::parse(payload->text);
    ASSERT_TRUE(record && command);
    const auto& trace = record->find("toolTrace")->asArray();
    const std::string answer = record->find("answer")->asString();
    ov::json::Array rules;
    std::string after;  // the tool whose result comes last, "" for the user's prompt
    for (const auto& step : trace) {
      ov::json::Object call{{"name", step.find("name")->asString()},
                            {"arguments", step.find("arguments")->asString()}};
      ov::json::Object when;
      if (after.empty()) {
        when.emplace("user", command->find("data")->find("prompt")->asString());
      } else {
        when.emplace("tool", after);
      }
      rules.push_back(ov::json::Object{
          {"when", std::move(when)},
          {"reply", ov::json::Object{{"toolCalls", ov::json::Array{Value(std::move(call))}}}}});
      after = step.find("name")->asString();
    }
    // The model's own words; the sources line is the command's addition.
    rules.push_back(ov::json::Object{
        {"when", ov::json::Object{{"tool", after}}},
        {"reply", ov::json::Object{{"content", answer.substr(0, answer.find("\n\nSources:"))}}}});
    ov::json::Array tools;
    for (const auto& tool : record->find("mcpTools")->asArray()) {
      ov::json::Array answers;
      for (const auto& step : trace) {
        if (step.find("name")->asString() != tool.find("name")->asString()) continue;
        auto arguments = ov::json::parse(step.find("arguments")->asString());
        ASSERT_TRUE(arguments.has_value());
        answers.push_back(ov::json::Object{{"arguments", std::move(*arguments)},
                                           {"text", step.find("response")->asString()}});
      }
      tools.push_back(ov::json::Object{{"name", tool.find("name")->asString()},
                                       {"description", tool.find("description")->asString()},
                                       {"inputSchema", ov::json::Object{{"type", "object"}}},
                                       {"answers", std::move(answers)}});
    }
    std::ofstream(d / "script.json")
        << jsonText(Value(ov::json::Object{{"rules", std::move(rules)}}));
    std::ofstream(d / "tools.json") << jsonText(Value(std::move(tools)));
  }

  void SetUp() override {
    ASSERT_NE(sandbox_, nullptr);
    ASSERT_EQ(sandbox_->problem(), "");
    reset();
  }

  void TearDown() override {
    for (std::size_t i = 0; i < examples_.size(); ++i) {
      const Kind k = examples_[i].kind;
      const bool runnable = k == Kind::Payload || k == Kind::Result || k == Kind::ResultTemplate;
      if (runnable && !claimed_.count(i) && !notHere_.count(i)) {
        ADD_FAILURE() << page_ << " line " << examples_[i].line
                      << ": an example that no run against the sandbox checks:\n"
                      << examples_[i].text;
      }
    }
  }

  void reset() {
    const auto r = sandbox_->control("POST", "/control/reset", "{}");
    ASSERT_EQ(r.first, 200) << r.second;
    ASSERT_EQ(sandbox_->control("POST", "/control/faults", "[]").first, 200);
  }

  // A fixture folder in the state folder's layout, each file given by its path, loaded into the
  // running sandbox after a reset.
  void load(const std::map<std::string, std::string>& files) {
    reset();
    const auto folder = dir_->path() / ("fixture-" + std::to_string(++fixtures_));
    for (const auto& [path, text] : files) {
      std::filesystem::create_directories((folder / path).parent_path());
      std::ofstream(folder / path, std::ios::binary) << text;
    }
    const auto r = sandbox_->control(
        "POST", "/control/state", jsonText(Value(ov::json::Object{{"folder", folder.string()}})));
    ASSERT_EQ(r.first, 200) << r.second;
  }

  void faults(const std::string& rules) {
    const auto r = sandbox_->control("POST", "/control/faults", rules);
    ASSERT_EQ(r.first, 200) << r.second;
  }

  // The page whose examples the test claims from now on (only the last page's are checked).
  void loadPage(const std::string& name) {
    page_ = name;
    claimed_.clear();
    notHere_.clear();
    examples_ = examplesOf(readPage(name));
    ASSERT_FALSE(examples_.empty()) << name;
  }

  std::size_t find(Kind kind, const std::string& marker, const std::string& marker2 = "") const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < examples_.size(); ++i) {
      const auto& e = examples_[i];
      const bool kindOk =
          e.kind == kind || (kind == Kind::Result && e.kind == Kind::ResultTemplate);
      if (kindOk && e.text.find(marker) != std::string::npos &&
          e.text.find(marker2) != std::string::npos) {
        found.push_back(i);
      }
    }
    EXPECT_EQ(found.size(), 1u) << page_ << ": examples holding " << marker << " " << marker2;
    return found.empty() ? 0 : found[0];
  }
  std::size_t payload(const std::string& action, const std::string& marker = "") const {
    return find(Kind::Payload, "\"action\":\"" + action + "\"", marker);
  }
  std::size_t result(const std::string& marker) const { return find(Kind::Result, marker); }

  // An example this test does not run, with the reason.
  void notHere(std::size_t i, const char* reason) {
    EXPECT_NE(std::string(reason), "");
    notHere_.insert(i);
  }

  // The payload with the page's paths and addresses turned into this test's.
  std::string localPayload(std::size_t i) {
    claimed_.insert(i);
    std::string p = examples_[i].text;
    const auto& d = dir_->path();
    const std::pair<std::string, std::string> swaps[] = {
        {"/etc/orvanta/sa.json", (d / "sa.json").string()},
        {"/var/lib/orvanta/out/confirmation.pdf", (d / "confirmation.pdf").string()},
        {"C:\\\\orvanta\\\\out\\\\booking.ics", (d / "booking.ics").string()},
        {"https://127.0.0.1:25000/api/v1/mcp/events", sandbox_->mcpUrl()},
    };
    for (const auto& [from, to] : swaps) {
      for (auto at = p.find(from); at != std::string::npos; at = p.find(from, at + to.size())) {
        p.replace(at, from.size(), to);
      }
    }
    return p;
  }

  // ov-cli's line for a payload.
  std::string run(const std::string& payload) {
    const auto done = runProgram(OV_CLI_BINARY, {payload}, sandbox_->environment(), 60s);
    EXPECT_EQ(done.status, 0) << payload;
    return done.out;
  }

  // The printed line is the page's example, the chosen values aside.
  void expectLine(const std::string& printed, std::size_t index, const std::string& shown = "") {
    claimed_.insert(index);
    const auto& e = examples_[index];
    const std::string page = shown.empty() ? e.text : shown;
    if (e.kind == Kind::ResultTemplate) {
      EXPECT_TRUE(matchesTemplate(printed, page))
          << page_ << " line " << e.line << "\n  page:    " << page << "\n  printed: " << printed;
      return;
    }
    std::vector<std::string> wrong;
    EXPECT_EQ(withoutChosenValues(printed, &wrong), withoutChosenValues(page, nullptr) + "\n")
        << page_ << " line " << e.line << "\n  page:    " << page << "\n  printed: " << printed;
    EXPECT_TRUE(wrong.empty()) << page_ << " line " << e.line
                               << ": values of the wrong form: " << ::testing::PrintToString(wrong);
  }

  // The "answer" of a printed-line example, as JSON text: a fixture's event.
  std::string answerOf(std::size_t index) const {
    auto v = ov::json::parse(examples_[index].text);
    const Value* answer = v ? v->find("answer") : nullptr;
    EXPECT_NE(answer, nullptr) << examples_[index].text;
    return answer ? jsonText(*answer) : "";
  }

  static inline ov::testing::TempDir* dir_ = nullptr;
  static inline SandboxProcess* sandbox_ = nullptr;
  std::string page_;
  std::vector<Example> examples_;
  std::set<std::size_t> claimed_, notHere_;
  int fixtures_ = 0;
};

// The words of one shell line as the shell reads them: '...' taken as it is, "..." with $NAME
// put in from `vars`, blanks between words.
std::vector<std::string> shellWords(const std::string& line,
                                    const std::map<std::string, std::string>& vars) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      const auto end = line.find('"', i + 1);
      const std::string quoted = line.substr(i + 1, end - i - 1);
      for (std::size_t j = 0; j < quoted.size(); ++j) {
        if (quoted[j] != '$') {
          word += quoted[j];
          continue;
        }
        std::size_t k = j + 1;
        while (k < quoted.size() &&
               (std::isalnum(static_cast<unsigned char>(quoted[k])) || quoted[k] == '_')) {
          ++k;
        }
        const auto var = vars.find(quoted.substr(j + 1, k - j - 1));
        EXPECT_NE(var, vars.end()) << "no value for " << quoted.substr(j, k - j);
        if (var != vars.end()) word += var->second;
        j = k - 1;
      }
      i = end;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The fenced block of `lang` that follows the heading `heading` on a page (the first one, or
// the first one whose text starts with `start`).
std::string blockAfter(const std::string& page, const std::string& heading, const std::string& lang,
                       const std::string& start = "") {
  std::size_t at = page.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  while (at != std::string::npos) {
    at = page.find("\n```" + lang + "\n", at + 1);
    if (at == std::string::npos) break;
    const std::size_t from = at + 5 + lang.size();
    const std::size_t end = page.find("\n```\n", from);
    const std::string block = page.substr(from, end - from + 1);
    if (block.rfind(start, 0) == 0) return block;
    at = end;
  }
  ADD_FAILURE() << "no " << lang << " block after " << heading;
  return "";
}

// `text` with the first `from` in it replaced by `to`; a failure when there is none, so that an
// edit of a page cannot turn a case into a run of the page's own text.
::testing::AssertionResult replaceFirst(std::string& text, const std::string& from,
                                        const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no " << from;
  text.replace(at, from.size(), to);
  return ::testing::AssertionSuccess();
}

// A result shown as a comment of the run list: "..." stands for any text, <id> for an id.
std::regex shownForm(const std::string& shown) {
  std::string pattern;
  for (std::size_t i = 0; i < shown.size();) {
    if (shown.compare(i, 3, "...") == 0) {
      pattern += ".*";
      i += 3;
      continue;
    }
    if (shown.compare(i, 4, "<id>") == 0) {
      pattern += "[^\"]+";
      i += 4;
      continue;
    }
    const char c = shown[i++];
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return std::regex(pattern + "\n");
}

// The sandbox's own page: its run list of every action, started with the config the page shows
// (the files it names made here), each line run as written; a result the page shows must be
// printed, and every other command must succeed, but a batch that asks for a "missing" event.
TEST(DocsSandboxPage, EveryActionWithThePagesConfig) {
  const std::string page = readPage("sandbox.md");
  ov::testing::TempDir dir;
  const auto& d = dir.path();
  const std::string key = (d / "sa.json").string();
  ASSERT_EQ(
      runProgram(OV_SANDBOX_BINARY, {"--make-google-key", key}, {"PATH=/usr/bin:/bin"}, 30s).status,
      0);
  dir.write("app-public.pem", ov::testing::readFixture("keys/rsa_public.pem"));
  dir.write("script.json", blockAfter(page, "### OpenAI", "json", "{\"rules\""));
  dir.write("plan.pdf", kPdf);
  const std::string config = blockAfter(page, "## The config file", "json");
  ASSERT_TRUE(ov::json::parse(config).has_value()) << config;
  dir.write("sandbox.json", config);
  SandboxProcess sandbox(d, {"--config", (d / "sandbox.json").string()});
  ASSERT_EQ(sandbox.problem(), "");
  // The config's fault rule shows the section on faults; the run list is made without it.
  ASSERT_EQ(sandbox.control("POST", "/control/faults", "[]").first, 200);

  std::map<std::string, std::string> vars{{"OV_SANDBOX_MCP_URL", sandbox.mcpUrl()}};
  std::map<std::string, std::string> createdIds;  // by service
  std::istringstream list(blockAfter(page, "## Run each action against it", "sh"));
  std::string line, printed, payload;
  int commands = 0;
  std::set<std::string> actions;
  while (std::getline(list, line)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("([a-z]+)='(.*)'"))) {
      vars[m[1]] = m[2];
      continue;
    }
    if (line.rfind("# {", 0) == 0) {
      ASSERT_FALSE(printed.empty()) << "a result without a command: " << line;
      EXPECT_TRUE(std::regex_match(printed, shownForm(line.substr(2))))
          << "page:    " << line << "\nprinted: " << printed;
      printed.clear();
      continue;
    }
    if (line.rfind("ov-cli ", 0) != 0) continue;
    const auto words = shellWords(line, vars);
    ASSERT_EQ(words.size(), 2u) << line;
    payload = words[1];
    auto command = ov::json::parse(payload);
    ASSERT_TRUE(command.has_value()) << payload;
    const std::string service = command->find("service")->asString();
    const std::string action = command->find("action")->asString();
    actions.insert(service + " " + action);
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"\"sa.json\"", "\"" + key + "\""},
          {"\"plan.pdf\"", "\"" + (d / "plan.pdf").string() + "\""},
          {"<id>", createdIds[service]}}) {
      for (auto at = payload.find(from); at != std::string::npos;
           at = payload.find(from, at + to.size())) {
        payload.replace(at, from.size(), to);
      }
    }
    const auto done = runProgram(OV_CLI_BINARY, {payload}, sandbox.environment(), 60s);
    EXPECT_EQ(done.status, 0) << payload;
    printed = done.out;
    ++commands;
    auto record = ov::json::parse(printed);
    ASSERT_TRUE(record.has_value()) << printed;
    if (action == "createEvent") {
      const Value* id = record->find("answer") ? record->find("answer")->find("id") : nullptr;
      ASSERT_NE(id, nullptr) << printed;
      createdIds[service] = id->asString();
    }
    if (action == "batchGetEvents") {
      // The event made before is read; the one asked for as "missing" is not.
      const Value* answer = record->find("answer");
      ASSERT_NE(answer, nullptr) << printed;
      const Value* made = answer->find(createdIds[service]);
      ASSERT_NE(made, nullptr) << printed;
      EXPECT_EQ(made->find("error"), nullptr) << printed;
      const bool missing = payload.find("\"missing\"") != std::string::npos;
      EXPECT_EQ(record->find("success")->asBool(), !missing) << printed;
    } else {
      EXPECT_TRUE(record->find("success")->asBool()) << payload << "\n" << printed;
    }
  }
  EXPECT_EQ(commands, 13);
  EXPECT_EQ(actions.size(), 13u);
}

TEST_F(DocsOnSandbox, GoogleCalendar) {
  loadPage("gcalendar.md");
  const std::size_t created = result("Event created successfully\",\"answer\":{\"attendees\"");
  expectLine(run(localPayload(payload("createEvent", "impersonationEmail"))), created);

  // The create that can be sent again: made at once, then found made (409, then one read); a
  // read that fails; an id outside Google's rule, refused before any request.
  const std::size_t repeatable = payload("createEvent", "\"eventID\"");
  const std::size_t repeated = result("orvanta0booking00042");
  expectLine(run(localPayload(repeatable)), repeated);
  expectLine(run(localPayload(repeatable)), repeated);
  faults(R"([{"service":"google","method":"GET",)"
         R"("path":"/calendar/v3/calendars/primary/events/orvanta0booking00042","status":404}])");
  expectLine(run(localPayload(repeatable)),
             result("an event with this eventID exists and could not be read"));
  faults("[]");
  std::string malformed = localPayload(repeatable);
  ASSERT_TRUE(replaceFirst(malformed, "orvanta0booking00042", "ORV-42"));
  expectLine(run(malformed), result("eventID must be 5 to 1024 characters"));

  // The page's events, as the calendars hold them.
  const std::string event = answerOf(created);
  const std::size_t batchResult = result("Some events failed to retrieve");
  auto batchShown = ov::json::parse(examples_[batchResult].text);
  ASSERT_TRUE(batchShown.has_value());
  const Value& parts = *batchShown->find("answer");
  load({{"google/calendars/primary/ev1.json", event},
        {"google/calendars/team@example.com/ev1.json", jsonText(*parts.find("ev1"))},
        {"google/calendars/team@example.com/ev2.json", jsonText(*parts.find("ev2"))}});

  expectLine(run(localPayload(payload("modifyEvent"))), result("Event updated successfully"));
  expectLine(run(localPayload(payload("getEvent"))), result("Event retrieved successfully"));
  // Deleted, then gone: Google answers 410 for an event it deleted.
  const std::size_t remove = payload("deleteEvent");
  expectLine(run(localPayload(remove)), result("Event deleted successfully"));
  expectLine(run(localPayload(remove)), result("Event already deleted or not found."));

  // Google answers every call of a batch; the page's result shows an id it sent no part for,
  // which only the fake can leave out. Here ev9 gets the answer gone1 gets.
  std::string oneMore = examples_[batchResult].text;
  const std::string noPart = "\"ev9\":{\"error\":\"No response received for this eventID\"}";
  ASSERT_TRUE(replaceFirst(oneMore, noPart, "\"ev9\":" + jsonText(*parts.find("gone1"))));
  expectLine(run(localPayload(payload("batchGetEvents"))), batchResult, oneMore);
}

TEST_F(DocsOnSandbox, Gmail) {
  loadPage("gmail.md");
  const std::size_t send = payload("send");
  expectLine(run(localPayload(send)), result("Email sent successfully"));
  // The message the page shows is the one Gmail got: the sandbox keeps it byte for byte.
  const std::regex boundary("[0-9a-f]{60}");
  std::size_t shownMessage = 0;
  for (std::size_t i = send + 1; i < examples_.size() && !shownMessage; ++i) {
    if (examples_[i].kind == Kind::SentText) shownMessage = i;
  }
  ASSERT_NE(shownMessage, 0u);
  EXPECT_EQ(withBoundary(readFile(sandbox_->state() / "mail" / "gmail-000001.eml"), boundary),
            withBoundary(examples_[shownMessage].text, boundary));

  std::string noTo = localPayload(send);
  const std::string to = "\"to\":\"ann@example.com, bob@example.com\"";
  ASSERT_TRUE(replaceFirst(noTo, to, "\"to\":7"));
  expectLine(run(noTo), result("to field is not a string"));
}

TEST_F(DocsOnSandbox, MicrosoftGraph) {
  loadPage("msgraph.md");
  const std::size_t created = result("\"transactionId\":null");
  expectLine(run(localPayload(payload("createEvent", "clientSecret"))), created);
  // Sent again with its key, the create answers the event the first one made.
  const std::size_t keyed = payload("createEvent", "transactionID");
  const std::size_t keyedResult = result("\"transactionId\":\"orvanta-booking-42\"");
  const std::string first = run(localPayload(keyed));
  expectLine(first, keyedResult);
  EXPECT_EQ(run(localPayload(keyed)), first);

  // The page's events, as the mailbox holds them.
  const std::size_t batchResult = result("Some events failed to retrieve");
  auto batchShown = ov::json::parse(examples_[batchResult].text);
  ASSERT_TRUE(batchShown.has_value());
  const Value& parts = *batchShown->find("answer");
  const std::string events = "microsoft/users/ann%40example.com/events/";
  load({{events + "AAMkAGIAAAoZDOFAAA%3D.json", answerOf(created)},
        {events + "AAMkAGIAAAoZDOGAAA%3D.json", jsonText(*parts.find("AAMkAGIAAAoZDOGAAA="))}});

  expectLine(run(localPayload(payload("getEvent"))), result("Event retrieved successfully"));
  expectLine(run(localPayload(payload("modifyEvent"))), result("Event updated successfully"));

  // Graph answers every request of a batch; the page's result shows one it sent nothing for,
  // which only the fake can leave out. Here that one gets the answer the missing first one gets.
  std::string oneMore = examples_[batchResult].text;
  const std::string noPart =
      "\"AAMkAGIAAAoZDOHAAA=\":{\"error\":\"No response received for this eventID\"}";
  ASSERT_TRUE(replaceFirst(
      oneMore, noPart, "\"AAMkAGIAAAoZDOHAAA=\":" + jsonText(*parts.find("AAMkAGIAAAoZDOFAAA="))));
  // The batch reads the first event as gone: it is deleted before.
  expectLine(run(localPayload(payload("deleteEvent"))), result("Event deleted successfully"));
  expectLine(run(localPayload(payload("batchGetEvents"))), batchResult, oneMore);

  expectLine(run(localPayload(payload("sendMail"))), result("Email sent successfully"));
}

// The failure's detail of the front end's page: Graph throttles a read, and the line tells the
// status, Graph's code and its Retry-After.
TEST_F(DocsOnSandbox, FrontEndErrorDetail) {
  loadPage("msgraph.md");
  const std::string get = localPayload(payload("getEvent"));
  loadPage("front-end.md");
  faults(R"([{"service":"microsoft","method":"GET","path":"/v1.0/users/ann@example.com/events/*",)"
         R"("status":429}])");
  const auto done =
      runProgram(OV_CLI_BINARY, {"--error-detail", get}, sandbox_->environment(), 60s);
  EXPECT_EQ(done.status, 0);
  expectLine(done.out, result("\"retryAfterSeconds\""));
}

TEST_F(DocsOnSandbox, Assistant) {
  loadPage("openai.md");
  expectLine(run(localPayload(payload("send"))), result("Prompt sent successfully"));
  // The chat service always answers with a choice: a reply with none is the fake's to give.
  notHere(result("OpenAI returned no choices"), "the sandbox's model always answers a choice");
}

}  // namespace
