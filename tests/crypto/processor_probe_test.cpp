// The static x86-64 build takes OpenSSL's processor probe out of the start of every run (see
// cmake/libraries.cmake); OpenSSL's own set-up probes on first use instead. Each entry of
// ov::crypto must reach that set-up before its algorithm runs, or the whole run computes with
// the plain code paths (right, but several times slower: no AES-NI, no SHA extensions).
// ov-cli's libov-net.so is linked from the same copy of the archive, so what this program shows
// holds for ov-cli's requests too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/crypto/rsa.h"
#include "support/keys.h"

#if defined(OV_OPENSSL_PROBE_DEFERRED)
// OpenSSL's capability vector: all zero until the probe has run.
extern "C" unsigned int OPENSSL_ia32cap_P[4];
#endif

namespace ov::crypto {
namespace {

#if defined(OV_OPENSSL_PROBE_DEFERRED)

bool probed() {
  return OPENSSL_ia32cap_P[0] != 0 || OPENSSL_ia32cap_P[1] != 0;
}

struct Entry {
  const char* name;
  std::function<bool()> use;  // true when the entry did its work
};

TEST(ProcessorProbe, RunsNotBeforeMainButBeforeTheFirstAlgorithmOfEachEntry) {
  // Each case runs in a fresh process (the "threadsafe" style starts the test program again), so
  // the probe state seen at its start is that of a run that has not used OpenSSL yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string keyText = ov::testing::readKeyFixture("rsa_pkcs8.pem");
  const Entry entries[] = {
      {"sha256OfParts",
       [] {
         return sha256OfParts({"a", "b"}).has_value();
       }},
      {"secureRandomBytes", [] { return secureRandomBytes(16).has_value(); }},
      {"parseRsaPrivateKey then signRs256",
       [&keyText] {
         auto key = parseRsaPrivateKey(keyText);
         return key && signRs256(*key, "message").has_value();
       }},
  };
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    // Exit codes: 0 done and probed, 1 probed before the entry ran, 2 the entry failed,
    // 3 the entry ran unprobed.
    EXPECT_EXIT(
        {
          if (probed()) std::_Exit(1);
          if (!entry.use()) std::_Exit(2);
          std::_Exit(probed() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

#else

TEST(ProcessorProbe, RunsNotBeforeMainButBeforeTheFirstAlgorithmOfEachEntry) {
  GTEST_SKIP() << "this build links an OpenSSL that probes the processor when it is loaded";
}

#endif

}  // namespace
}  // namespace ov::crypto
