// Answers over HTTP/2, from a real HTTP/2 server (tests/http/h2_server.py on Python's h2): the
// in-process fake speaks HTTP/1.1 only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"
#include "http/fake_client.h"
#include "platform/http/client.h"

extern char** environ;

namespace ov::http {
namespace {

using testing::testTrust;

std::string fixture(const std::string& name) {
  return std::string(OV_TEST_FIXTURES) + "/tls/" + name;
}

// The server runs while this object lives; it ends when its standard input closes.
class Http2Server {
 public:
  Http2Server() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = OV_PYTHON3, script = OV_H2_SERVER_SCRIPT;
    std::string cert = fixture("server.pem"), key = fixture("server.key");
    char* argv[] = {python.data(), script.data(), cert.data(), key.data(), nullptr};
    const bool spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (!spawned) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    port_ = readPort(out[0]);
    ::close(out[0]);
  }

  ~Http2Server() {
    ::close(stdin_);
    if (pid_ <= 0) return;
    // Closing its input ends it; a server that does not go within 5 s is killed.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(100'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  // The first line of its output, within 10 s (Python and h2 load slowly under load).
  static int readPort(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line.find('\n') == std::string::npos ? 0 : std::stoi(line);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Whether Python's h2 can be loaded: the one reason to skip a test of this file.
bool h2Available() {
  std::string python = OV_PYTHON3;
  char dashC[] = "-c";
  char code[] = "import h2.connection";
  char* argv[] = {python.data(), dashC, code, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string headerOf(const Response& response, std::string_view name) {
  for (const Header& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

Result<Response> getHeaders(Client& client, const Http2Server& server, const std::string& kind,
                            std::size_t bytes) {
  Request request;
  request.url = server.baseUrl() + "/" + kind + "/" + std::to_string(bytes);
  return client.send(request);
}

ClientOptions bounded() {
  ClientOptions options;
  // A stalled answer would wait for ever; the limit turns it into a failure of the test.
  options.timeoutMs = 5000;
  return options;
}

// With libcurl's default receive buffer (16 KiB), a header block that ends the stream (no body
// follows) and is large enough stayed stuck in the buffer for good. Each size here completes,
// with every header field delivered.
TEST(Http2, AnswersWithLargeHeaderBlocksComplete) {
  Http2Server server;
  ASSERT_NE(server.port(), 0) << "the HTTP/2 test server did not start (python3-h2 missing?)";
  Client client(testTrust(), bounded());

  for (const std::string kind : {"headers", "bare"}) {
    for (std::size_t bytes : {1000u, 17'000u, 40'000u, 100'000u, 125'000u}) {
      auto response = getHeaders(client, server, kind, bytes);
      ASSERT_TRUE(response) << kind << " " << bytes << ": " << response.error().text;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, kind == "bare" ? "" : "done");
      std::size_t filler = 0;
      for (const Header& h : response->headers) {
        if (h.name.rfind("x-filler-", 0) == 0) filler += h.value.size();
      }
      EXPECT_EQ(filler, bytes) << kind;
    }
  }
}

// Past the limit the answer fails at once, with the same text as over HTTP/1.1.
TEST(Http2, AnswersPastTheHeaderLimitFailClearly) {
  Http2Server server;
  ASSERT_NE(server.port(), 0) << "the HTTP/2 test server did not start (python3-h2 missing?)";
  Client client(testTrust(), bounded());

  for (const std::string kind : {"headers", "bare"}) {
    auto response = getHeaders(client, server, kind, 140'000);
    ASSERT_FALSE(response) << kind;
    EXPECT_EQ(response.error().text, "answer headers larger than the limit of 128 KiB") << kind;
    EXPECT_TRUE(response.error().answerStarted);
  }
}

// A pool made for N transfers at once (the worker's with --parallel N) sends N requests to one
// HTTP/2 host as N streams of one connection: the server sees one connection, with all N of
// its requests unanswered at the same time.
TEST(Http2, ConcurrentRequestsToOneHostShareOneConnection) {
  if (!h2Available()) {
    GTEST_SKIP() << "python3-h2 is not installed (scripts/install-deps test installs it)";
  }
  Http2Server server;
  ASSERT_NE(server.port(), 0) << "the HTTP/2 test server did not start";
  auto trust = testTrust();
  int connectionsBefore = 0;
  for (const std::size_t parallel : {4u, 16u}) {
    SCOPED_TRACE(parallel);
    auto pool = std::make_shared<ConnectionPool>(parallel);
    std::vector<Result<Response>> answers(parallel, Result<Response>(fail("not sent")));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < parallel; ++i) {
      threads.emplace_back([&, i] {
        Client client(trust, bounded(), pool);
        Request request;
        // Long enough that every request is under way before the first answer comes.
        request.url = server.baseUrl() + "/slow/2500";
        answers[i] = client.send(request);
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> connections;
    int mostOpen = 0;
    int accepted = 0;
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->status, 200);
      connections.insert(headerOf(*answer, "x-connection"));
      mostOpen = std::max(mostOpen, std::atoi(headerOf(*answer, "x-open-streams").c_str()));
      accepted = std::max(accepted, std::atoi(headerOf(*answer, "x-connections").c_str()));
    }
    EXPECT_EQ(connections.size(), 1u) << "every request on one connection";
    EXPECT_EQ(mostOpen, static_cast<int>(parallel)) << "all of them in flight at once";
    EXPECT_EQ(accepted - connectionsBefore, 1) << "the server accepted one connection";
    connectionsBefore = accepted;
  }
}

}  // namespace
}  // namespace ov::http
