#include "platform/http/trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_server.h"
#include "platform/http/client.h"

namespace ov::http {
namespace {

namespace fs = std::filesystem;

std::string hashedName(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// A fresh directory holding the test CA, either under its hashed name (as c_rehash leaves a
// system directory) or under its plain file name only.
class TrustDirectory {
 public:
  explicit TrustDirectory(bool hashed, const std::string& tag = "") {
    path_ = fs::path(::testing::TempDir()) /
            ("trust-" + std::string(hashed ? "hashed" : "plain") + tag + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
    std::string name = hashed ? hashedName(fakes::testCaFile()) : std::string("ca.pem");
    fs::copy_file(fakes::testCaFile(), path_ / name);
  }
  ~TrustDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

Result<Response> getFrom(const fakes::FakeServer& server, std::shared_ptr<TrustStore> trust) {
  Client client(std::move(trust), ClientOptions{});
  Request request;
  request.url = server.baseUrl() + "/";
  return client.send(request);
}

enum class Directory { Hashed, Plain, Missing };

struct SourceCase {
  std::string name;
  Directory directory;
  bool bundleIsTestCa;  // else the bundle path does not exist
  bool trusted;
};

class TrustSourceTest : public ::testing::TestWithParam<SourceCase> {};

// The hashed directory wins where it has hashed names; a directory of plain files counts as no
// directory, and then the bundle is the system's trust.
TEST_P(TrustSourceTest, UsesHashedDirectoryElseBundle) {
  const SourceCase& c = GetParam();
  fakes::FakeServer server;
  TrustDirectory dir(c.directory == Directory::Hashed);
  TrustSettings settings;
  settings.systemDir = c.directory == Directory::Missing ? dir.path() + "/missing" : dir.path();
  settings.systemBundle = c.bundleIsTestCa ? fakes::testCaFile() : dir.path() + "/missing.crt";

  auto response = getFrom(server, std::make_shared<TrustStore>(settings));

  EXPECT_EQ(static_cast<bool>(response), c.trusted)
      << (response ? "trusted" : response.error().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustSourceTest,
    ::testing::Values(SourceCase{"HashedDirectory", Directory::Hashed, false, true},
                      SourceCase{"PlainDirectoryNoBundle", Directory::Plain, false, false},
                      SourceCase{"PlainDirectoryAndBundle", Directory::Plain, true, true},
                      SourceCase{"MissingDirectoryAndBundle", Directory::Missing, true, true},
                      SourceCase{"NothingAtAll", Directory::Missing, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(TrustStore, BuildsOneStoreSharedByEveryClient) {
  fakes::FakeServer server;
  TrustSettings settings;
  settings.extraCaFile = fakes::testCaFile();
  auto trust = std::make_shared<TrustStore>(settings);

  auto first = trust->x509Store();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_NE(*first, nullptr);
  ASSERT_TRUE(getFrom(server, trust));
  ASSERT_TRUE(getFrom(server, trust));
  EXPECT_EQ(*trust->x509Store(), *first);
}

TEST(TrustStore, UnreadableExtraCaIsAnErrorBeforeAnyConnection) {
  fakes::FakeServer server;
  TrustSettings settings;
  settings.extraCaFile = ::testing::TempDir() + "/no-such-ca.pem";
  auto trust = std::make_shared<TrustStore>(settings);

  auto response = getFrom(server, trust);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "unable to load certificate file " + settings.extraCaFile +
                                       ": no such file or directory");
  auto store = trust->x509Store();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text, response.error().text);
  EXPECT_EQ(server.connectionCount(), 0u);
}

struct CallerCase {
  std::string name;
  const char* certFile;
  const char* certDir;
  bool named;
  std::string bundle;
  std::string dir;
};

class CallerTrustTest : public ::testing::TestWithParam<CallerCase> {};

// Unset and empty variables leave the system's trust; either one set replaces all of it.
TEST_P(CallerTrustTest, ReplacesTheSystemTrustOnlyWhenNamed) {
  const CallerCase& c = GetParam();
  TrustSettings defaults;
  defaults.extraCaFile = "extra.pem";

  TrustSettings got = callerTrust(defaults, c.certFile, c.certDir);

  EXPECT_EQ(got.callerNamed, c.named);
  EXPECT_EQ(got.systemBundle, c.bundle);
  EXPECT_EQ(got.systemDir, c.dir);
  EXPECT_EQ(got.extraCaFile, "extra.pem");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallerTrustTest,
    ::testing::Values(CallerCase{"Unset", nullptr, nullptr, false, TrustSettings{}.systemBundle,
                                 TrustSettings{}.systemDir},
                      CallerCase{"Empty", "", "", false, TrustSettings{}.systemBundle,
                                 TrustSettings{}.systemDir},
                      CallerCase{"FileOnly", "/tmp/ca.pem", nullptr, true, "/tmp/ca.pem", ""},
                      CallerCase{"DirOnly", "", "/a:/b", true, "", "/a:/b"},
                      CallerCase{"Both", "/tmp/ca.pem", "/a", true, "/tmp/ca.pem", "/a"}),
    [](const auto& info) { return info.param.name; });

enum class Named { TestCaFile, UntrustedFile, MissingFile, HashedDir, PlainDir, HashedDirInList };

struct NamedCase {
  std::string name;
  Named named;
  bool trusted;
};

class NamedTrustTest : public ::testing::TestWithParam<NamedCase> {};

// The system's trust here holds the server's CA, so a run is trusted only through what the
// caller named: naming something else must not fall back to the system.
TEST_P(NamedTrustTest, TrustsWhatTheCallerNamedAndNothingElse) {
  const NamedCase& c = GetParam();
  fakes::FakeServer server;
  TrustDirectory system(true, "-system");
  TrustDirectory hashed(true);
  TrustDirectory plain(false);
  const std::string fixtures = fs::path(fakes::testCaFile()).parent_path().string();
  TrustSettings defaults;
  defaults.systemDir = system.path();
  defaults.systemBundle = fakes::testCaFile();

  TrustSettings settings;
  switch (c.named) {
    case Named::TestCaFile:
      settings = callerTrust(defaults, fakes::testCaFile().c_str(), nullptr);
      break;
    case Named::UntrustedFile:
      settings = callerTrust(defaults, (fixtures + "/untrusted.pem").c_str(), nullptr);
      break;
    case Named::MissingFile:
      settings = callerTrust(defaults, (fixtures + "/missing.pem").c_str(), nullptr);
      break;
    case Named::HashedDir:
      settings = callerTrust(defaults, nullptr, hashed.path().c_str());
      break;
    case Named::PlainDir:
      settings = callerTrust(defaults, nullptr, plain.path().c_str());
      break;
    case Named::HashedDirInList:
      settings = callerTrust(defaults, nullptr, (plain.path() + ":" + hashed.path()).c_str());
      break;
  }

  auto response = getFrom(server, std::make_shared<TrustStore>(settings));

  EXPECT_EQ(static_cast<bool>(response), c.trusted)
      << (response ? "trusted" : response.error().text);
  if (c.named == Named::MissingFile) {
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, "unable to load certificate bundle " + fixtures +
                                         "/missing.pem: no such file or directory");
    EXPECT_EQ(server.connectionCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NamedTrustTest,
                         ::testing::Values(NamedCase{"TestCaFile", Named::TestCaFile, true},
                                           NamedCase{"OtherFile", Named::UntrustedFile, false},
                                           NamedCase{"MissingFile", Named::MissingFile, false},
                                           NamedCase{"HashedDir", Named::HashedDir, true},
                                           NamedCase{"PlainDir", Named::PlainDir, false},
                                           NamedCase{"DirList", Named::HashedDirInList, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ov::http
