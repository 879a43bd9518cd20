// What one token exchange costs us locally: reading the 2048-bit key from its PEM text and
// making one RS256 signature over an assertion-sized message.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/crypto/base64.h"
#include "platform/crypto/rsa.h"

namespace {

// Times the local cryptographic steps of a token exchange in isolation: loading an RSA key,
// signing, and base64url encoding. Key files are read from disk and inputs are built outside the
// timed loops, so file access never counts. A fixture that cannot be opened yields an empty string
// rather than an error here, so the failure first shows up when the key is parsed.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(OV_TEST_FIXTURES) + "/keys/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Header and claims of a typical assertion, already base64url-encoded.
const std::string kSigningInput =
    ov::crypto::base64UrlEncodeUnpadded(R"({"alg":"RS256","kid":"0123456789abcdef","typ":"JWT"})") +
    "." +
    ov::crypto::base64UrlEncodeUnpadded(
        R"({"aud":"https://oauth2.googleapis.com/token","exp":1700003590,"iat":1699999990,)"
        R"("iss":"robot@example-project.iam.gserviceaccount.com",)"
        R"("scope":"https://www.googleapis.com/auth/calendar","sub":"ada@example.com"})");

void parseKey(benchmark::State& state, const char* file) {
  const std::string text = readFixture(file);
  for (auto _ : state) {
    auto key = ov::crypto::parseRsaPrivateKey(text);
    if (!key) state.SkipWithError(key.error().text.c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK_CAPTURE(parseKey, pkcs8_pem, "rsa_pkcs8.pem")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parseKey, pkcs1_pem, "rsa_pkcs1.pem")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parseKey, pkcs1_der, "rsa_pkcs1.der")->Unit(benchmark::kMicrosecond);

void signAssertion(benchmark::State& state) {
  // The key is parsed once, before the loop, so the timing covers signing alone; parseKey measures
  // the parsing separately.
  auto key = ov::crypto::parseRsaPrivateKey(readFixture("rsa_pkcs8.pem"));
  if (!key) {
    state.SkipWithError(key.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto signature = ov::crypto::signRs256(*key, kSigningInput);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(signAssertion)->Unit(benchmark::kMicrosecond);

void encodeSignature(benchmark::State& state) {
  // 256 bytes is the length of a signature made with a 2048-bit key; unpadded, it encodes to 342
  // characters.
  const std::string signature(256, '\xa5');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ov::crypto::base64UrlEncodeUnpadded(signature));
  }
}
BENCHMARK(encodeSignature);

void encodeLargeBody(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), '\x5a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ov::crypto::base64UrlEncode(body));
  }
  // Counts input bytes, not the longer encoded output, so the reported throughput is per byte of
  // body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 10 << 20 is 10,485,760 bytes, a 10 MiB body, which reaches the function as state.range(0).
BENCHMARK(encodeLargeBody)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
