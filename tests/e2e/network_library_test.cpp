// ov-cli loads libcurl and OpenSSL from libov-net.so when a run first needs them: copies of the
// built program in scratch folders, with the library where the installed layout and a build
// tree put it, elsewhere, or not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/cli_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

#ifdef OV_NETWORK_LIBRARY

using ov::testing::Outcome;

// Runs `program` with `args` and exactly the environment `env` (and the sanitizers' options,
// so that a fault still shows as one), in the folder `cwd`; gives up after 30 s.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            std::vector<std::string> env = {}, const std::string& cwd = "/") {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  ov::testing::CliProcess process(program, args, std::move(env), cwd);
  return process.finish(std::chrono::steady_clock::now() + std::chrono::seconds(30));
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
