// ov-cli loads libcurl and OpenSSL from libov-net.so when a run first needs them: copies of the
// built program in scratch folders, with the library where the installed layout and a build
// tree put it, elsewhere, or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

#ifdef OV_NETWORK_LIBRARY

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` and exactly the environment `env`, in the folder `cwd`; gives up
// (and kills it) after 30 s.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            std::vector<std::string> env = {}, const std::string& cwd = "/") {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The sanitizers' options come along, so that a fault still shows as one.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome result;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// A copy of the built program at `dir`/`relative` (folders made as needed).
std::string placeProgram(const fs::path& dir, const std::string& relative) {
  const fs::path to = dir / relative;
  fs::create_directories(to.parent_path());
  fs::copy_file(OV_CLI_BINARY, to);
  return to.string();
}

void placeLibrary(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(OV_NETWORK_LIBRARY, to);
}

// A command that needs OpenSSL (the key is read and a grant signed) and then libcurl (the
// token endpoint, a closed port on the loopback interface).
class NetworkLibrary : public ::testing::Test {
 protected:
  ov::testing::TempDir scratch;
  std::string keyPath =
      scratch.write("key.json", ov::testing::serviceAccountKeyFile("https://127.0.0.1:1/token"));
  std::string networkCommand =
      "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{"
      "\"jsonPrivateKeyPath\":" +
      ov::testing::jsonString(keyPath) + ",\"eventID\":\"e1\"}}";
  std::string versionLine = run(OV_CLI_BINARY, {"--version"}).out;
};

TEST_F(NetworkLibrary, FoundInTheInstalledLayoutAndBesideTheProgram) {
  ASSERT_EQ(versionLine.rfind("ov-cli ", 0), 0u) << versionLine;
  const std::string installed = placeProgram(scratch.path() / "usr", "bin/ov-cli");
  placeLibrary(scratch.path() / "usr" / OV_NETWORK_LIBRARY_DIR / "libov-net.so");
  const std::string beside = placeProgram(scratch.path() / "build", "ov-cli");
  placeLibrary(scratch.path() / "build/libov-net.so");
  for (const auto& program : {installed, beside}) {
    SCOPED_TRACE(program);
    const Outcome version = run(program, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, versionLine);
    EXPECT_EQ(version.err, "");
    // Past the library: the grant is signed and its request fails at the closed port.
    const Outcome network = run(program, {networkCommand});
    EXPECT_EQ(network.out.rfind("{\"success\":false,", 0), 0u) << network.out;
    EXPECT_EQ(network.out.find("Internal error"), std::string::npos) << network.out;
    EXPECT_EQ(network.err, "");
  }
}

TEST_F(NetworkLibrary, MissingItEndsARunThatNeedsItInOneLineAndNoOtherRun) {
  const fs::path root = scratch.path() / "usr";
  const std::string program = placeProgram(root, "bin/ov-cli");
  const std::string missing =
      "{\"success\":false,\"message\":\"Internal error: ov-cli's network library is missing; "
      "looked for " +
      (root / OV_NETWORK_LIBRARY_DIR / "libov-net.so").string() + " and " +
      (root / "bin/libov-net.so").string() + "\"}\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {networkCommand}, {"--error-detail", networkCommand}, {"--version"}}) {
    SCOPED_TRACE(args.back());
    const Outcome o = run(program, args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, missing);
    EXPECT_EQ(o.err, "");
  }
  // What never reaches a request does not notice.
  const Outcome unknown = run(program, {"{\"service\":\"x\"}"});
  EXPECT_EQ(unknown.out, "Unknown service: x\n");
  const Outcome help = run(program, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("ov-cli ", 0), 0u);
  EXPECT_EQ(help.err, "");

  // Neither the environment nor the working folder chooses the code that runs: a library there
  // is not looked at.
  const fs::path elsewhere = scratch.path() / "elsewhere";
  placeLibrary(elsewhere / "libov-net.so");
  placeLibrary(elsewhere / OV_NETWORK_LIBRARY_DIR / "libov-net.so");
  const Outcome redirected =
      run(program, {networkCommand}, {"LD_LIBRARY_PATH=" + elsewhere.string()}, elsewhere);
  EXPECT_EQ(redirected.out, missing);
}

TEST_F(NetworkLibrary, AFileThatIsNoLibraryIsNamedAndNotRun) {
  const fs::path root = scratch.path() / "usr";
  const std::string program = placeProgram(root, "bin/ov-cli");
  const fs::path library = root / OV_NETWORK_LIBRARY_DIR / "libov-net.so";
  fs::create_directories(library.parent_path());
  scratch.write(fs::relative(library, scratch.path()).string(), "not a shared object\n");
  const Outcome o = run(program, {networkCommand});
  EXPECT_EQ(o.status, 0);
  const std::string prefix =
      "{\"success\":false,\"message\":\"Internal error: ov-cli's network library cannot be "
      "loaded: " +
      library.string() + ": ";
  EXPECT_EQ(o.out.rfind(prefix, 0), 0u) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - 3), "\"}\n") << o.out;
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
  EXPECT_EQ(o.err, "");
}

// The dynamic loader's own account of the files it maps (LD_DEBUG=files, on standard error).
TEST_F(NetworkLibrary, AFrontEndFailureRunNeverMapsIt) {
  const Outcome failure = run(OV_CLI_BINARY, {"{\"service\":\"x\"}"}, {"LD_DEBUG=files"});
  EXPECT_EQ(failure.out, "Unknown service: x\n");
  EXPECT_NE(failure.err.find("libc.so"), std::string::npos) << failure.err;
  EXPECT_EQ(failure.err.find("libov-net.so"), std::string::npos) << failure.err;
  const Outcome network = run(OV_CLI_BINARY, {networkCommand}, {"LD_DEBUG=files"});
  EXPECT_NE(network.err.find("libov-net.so"), std::string::npos) << network.err;
}

#else

TEST(NetworkLibrary, FoundInTheInstalledLayoutAndBesideTheProgram) {
  GTEST_SKIP() << "this build links libcurl and OpenSSL into ov-cli itself";
}

#endif

}  // namespace
