// The options that are not a command: --version, --help, and the payload read from standard
// input with `--payload-file -`.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/run.h"
#include "support/test_support.h"

namespace {

using ov::services::RunContext;

std::string runArgs(const std::vector<std::string>& args) {
  return ov::cli::run(args, RunContext{});
}

// Standard input read from `path` for the life of the object, then given back.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& path) : saved_(::dup(0)) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    ::dup2(fd, 0);
    ::close(fd);
    std::clearerr(stdin);
  }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
    std::clearerr(stdin);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

TEST(Options, VersionNamesTheProgramAndTheLibrariesItRunsWith) {
  const std::string out = runArgs({"--version"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      out, m,
      std::regex(R"(ov-cli ([^ ]+) \(libcurl ([^,]+), OpenSSL ([^,]+), nghttp2 ([0-9.]+)\)\n)")))
      << out;
  EXPECT_EQ(m[1], OV_VERSION);
  // Whether built here from Debian's source (which adds Debian's revision) or the system's, the
  // version starts with what the library itself reports.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  EXPECT_EQ(m[2].str().rfind(curl->version, 0), 0u) << m[2];
  EXPECT_EQ(m[3], OpenSSL_version(OPENSSL_VERSION_STRING));
  ASSERT_NE(curl->nghttp2_version, nullptr);
  EXPECT_EQ(m[4], curl->nghttp2_version);
  // Arguments after the option change nothing.
  EXPECT_EQ(runArgs({"--version", "{\"service\":\"gmail\"}"}), out);
}

TEST(Options, HelpShowsBothFormsEveryActionAndTheManual) {
  const std::string out = runArgs({"--help", "ignored"});
  for (const char* part : {"ov-cli '<command JSON>'", "ov-cli --payload-file <path>",
                           "the path - reads standard input", "--version", "man ov-cli"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  const struct {
    const char* service;
    const char* actions;
  } rows[] = {
      {"gmail", "send"},
      {"gcalendar", "createEvent, modifyEvent, deleteEvent, getEvent, batchGetEvents"},
      {"msgraph", "createEvent, modifyEvent, deleteEvent, getEvent, batchGetEvents, sendMail"},
      {"openai", "send"},
  };
  for (const auto& row : rows) {
    const std::regex line("\n  " + std::string(row.service) + " +" + row.actions + "\n");
    EXPECT_TRUE(std::regex_search(out, line)) << row.service << "\n" << out;
  }
  EXPECT_EQ(out.back(), '\n');
}

// Only the exact option words are options; anything else is still command text.
TEST(Options, NearMissesAreDecodedAsCommands) {
  for (const char* arg : {"--versions", "--Version", "-v", "--help=1", "-h"}) {
    EXPECT_EQ(runArgs({arg}).rfind("Error parsing JSON argument: ", 0), 0u) << arg;
  }
}

TEST(Options, PayloadFromStandardInput) {
  ov::testing::TempFile command("{\"service\":\"from-stdin\"}\n");
  {
    StdinFrom in(command.path());
    EXPECT_EQ(runArgs({"--payload-file", "-"}), "Unknown service: from-stdin\n");
  }
  {
    StdinFrom in("/dev/null");
    EXPECT_EQ(runArgs({"--payload-file", "-"}).rfind("Error parsing JSON argument: ", 0), 0u);
  }
  {
    StdinFrom in("/dev/zero");
    EXPECT_EQ(runArgs({"--payload-file", "-"}),
              "Error reading payload file: read standard input: larger than the limit of 256 "
              "MiB\n");
  }
}

// A file that is really named "-" is still reachable, by a path that says it is a file.
TEST(Options, AFileNamedDashIsReadAsDotSlashDash) {
  ov::testing::TempDir dir;
  dir.write("-", "{\"service\":\"from-file\"}");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  StdinFrom in("/dev/null");
  const std::string viaPath = runArgs({"--payload-file", "./-"});
  const std::string viaDash = runArgs({"--payload-file", "-"});
  std::filesystem::current_path(before);
  EXPECT_EQ(viaPath, "Unknown service: from-file\n");
  EXPECT_NE(viaDash, viaPath);
}

}  // namespace
