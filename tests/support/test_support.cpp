#include "support/test_support.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/json/writer.h"

namespace ov::testing {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("ov-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
  const std::string file = (path_ / name).string();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file);
  return file;
}

TempFile::TempFile(std::string_view bytes, const std::string& name)
    : path_(dir_.write(name, bytes)) {}

std::string readFixture(const std::string& relativePath) {
  std::ifstream in(std::string(OV_TEST_FIXTURES) + "/" + relativePath, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relativePath);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fakes::Reply reply(int status, std::string body, std::string contentType) {
  fakes::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::writeString(out, s);
  return out;
}

std::string serviceAccountKeyFile(const std::string& tokenUri, const std::string& privateKey) {
  const std::string key = privateKey.empty() ? readFixture("keys/rsa_pkcs8.pem") : privateKey;
  return "{\"type\":\"service_account\",\"client_email\":\"sa@proj.iam.gserviceaccount.com\","
         "\"private_key_id\":\"kid1\",\"private_key\":" +
         jsonString(key) + ",\"token_uri\":" + jsonString(tokenUri) + "}";
}

Result<TwoReadings> readTwice(const http::BodySource& source, std::size_t piece) {
  std::vector<char> buffer(piece);
  TwoReadings readings;
  auto first = source.open();
  if (!first) return tl::unexpected(first.error());
  auto n = (*first)(buffer.data(), buffer.size());
  if (!n) return tl::unexpected(n.error());
  readings.firstPiece.assign(buffer.data(), *n);
  auto second = source.open();
  if (!second) return tl::unexpected(second.error());
  for (;;) {
    auto got = (*second)(buffer.data(), buffer.size());
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) break;
    readings.whole.append(buffer.data(), *got);
  }
  return readings;
}

}  // namespace ov::testing
