// Helpers every test program shares: scratch files and folders, checked-in fixtures, canned
// replies of the fakes, and service-account key files. One copy here, so the tests of each
// integration do not grow their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "fakes/fake_server.h"
#include "platform/http/client.h"
#include "platform/result.h"

namespace ov::testing {

// A fresh folder under the system's temporary directory, unique to this process and object (so
// parallel test programs never share one), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to the file `name` in the folder and returns its path.
  std::string write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// A file of `bytes` in a folder of its own, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes, const std::string& name = "file");
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// The bytes of a file under tests/fixtures ("keys/rsa_pkcs8.pem"); throws when it is missing.
std::string readFixture(const std::string& relativePath);

// A fake's reply with the given status and body.
fakes::Reply reply(int status, std::string body, std::string contentType = "application/json");

// `s` as a JSON string literal, for building payload texts.
std::string jsonString(std::string_view s);

// The text of a service-account key file with the test key (tests/fixtures/keys/rsa_pkcs8.pem
// unless `privateKey` is given), the given token endpoint and the key id "kid1".
std::string serviceAccountKeyFile(const std::string& tokenUri, const std::string& privateKey = "");

// What a streamed request body gives when read as libcurl reads it after a rewind: the first
// `piece` bytes of one opening, then a second opening read to its end.
struct TwoReadings {
  std::string firstPiece;
  std::string whole;
};
Result<TwoReadings> readTwice(const http::BodySource& source, std::size_t piece = 16384);

// Everything a body reader produces (read(buffer, capacity) gives 0 at the end), read in pieces
// of `capacity` bytes.
template <typename Reader>
std::string readAll(Reader& reader, std::size_t capacity) {
  std::string out;
  std::string buffer(capacity, '\0');
  for (;;) {
    const std::size_t n = reader.read(buffer.data(), capacity);
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  return out;
}

}  // namespace ov::testing
