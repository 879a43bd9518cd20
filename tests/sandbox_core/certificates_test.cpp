#include "sandbox/core/certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace ov::sandbox {
namespace {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Verifies `leaf` against `ca` alone, for `host`, as a TLS client would.
bool verifies(X509* leaf, X509* ca, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(CertificateAuthority, IsMadeOnceAndReused) {
  testing::TempDir dir;
  const auto caDir = dir.path() / "ca";
  std::string firstPem;
  {
    auto ca = CertificateAuthority::loadOrCreate(caDir);
    ASSERT_TRUE(ca) << ca.error().text;
    firstPem = slurp(caDir / "ca.pem");
    EXPECT_EQ((*ca)->certificatePem(), firstPem);
    EXPECT_TRUE((*ca)->certificateFile().is_absolute());
  }
  struct stat st {};
  ASSERT_EQ(::stat((caDir / "ca-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  X509* cert = readCert(firstPem);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_TRUE(X509_get_key_usage(cert) & KU_KEY_CERT_SIGN);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert)), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);
  // About ten years.
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_GE(days, 3650);
  EXPECT_LE(days, 3652);
  X509_free(cert);

  auto again = CertificateAuthority::loadOrCreate(caDir);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(slurp(caDir / "ca.pem"), firstPem);
  EXPECT_EQ((*again)->certificatePem(), firstPem);
}

TEST(CertificateAuthority, RefusesAFolderItCannotTrust) {
  testing::TempDir dir;
  auto ca = CertificateAuthority::loadOrCreate(dir.path() / "ca");
  ASSERT_TRUE(ca);
  const std::string pem = (*ca)->certificatePem();

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"key missing", [](const auto& d) { std::filesystem::remove(d / "ca-key.pem"); }},
      {"certificate missing", [](const auto& d) { std::filesystem::remove(d / "ca.pem"); }},
      {"certificate garbled", [](const auto& d) { std::ofstream(d / "ca.pem") << "garbage"; }},
  };
  for (const auto& c : cases) {
    testing::TempDir other;
    std::filesystem::copy(dir.path() / "ca", other.path() / "ca");
    c.spoil(other.path() / "ca");
    auto loaded = CertificateAuthority::loadOrCreate(other.path() / "ca");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().text.find("new ca"), std::string::npos) << loaded.error().text;
  }
  // A key of another CA beside the certificate.
  testing::TempDir mixed;
  ASSERT_TRUE(CertificateAuthority::loadOrCreate(mixed.path() / "ca"));
  std::filesystem::copy_file(dir.path() / "ca" / "ca.pem", mixed.path() / "ca" / "ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(CertificateAuthority::loadOrCreate(mixed.path() / "ca"));
}

TEST(CertificateAuthority, SignsAServerCertificatePerHost) {
  testing::TempDir dir;
  auto ca = CertificateAuthority::loadOrCreate(dir.path() / "ca");
  ASSERT_TRUE(ca) << ca.error().text;
  X509* caCert = readCert((*ca)->certificatePem());
  for (std::string host : {"graph.microsoft.com", "oauth2.googleapis.com", "127.0.0.1"}) {
    auto ctx = (*ca)->serverContext(host);
    ASSERT_TRUE(ctx) << ctx.error().text;
    auto same = (*ca)->serverContext(host);
    ASSERT_TRUE(same);
    EXPECT_EQ(*ctx, *same) << "made once and kept";
    X509* leaf = SSL_CTX_get0_certificate(*ctx);
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(verifies(leaf, caCert, host)) << host;
    EXPECT_FALSE(verifies(leaf, caCert, host == "127.0.0.1" ? "127.0.0.2" : "api.openai.com"))
        << host;
    EXPECT_EQ(X509_check_ca(leaf), 0);
    EXPECT_TRUE(X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(leaf)), EVP_PKEY_RSA);
  }
  // The CA is good for the service hosts and its own address only: a certificate it signed
  // for any other name is refused by the client, whoever holds the key.
  EXPECT_GE(X509_get_ext_by_NID(caCert, NID_name_constraints, -1), 0);
  for (std::string host : {"example.org", "graph.microsoft.com.example.org", "10.0.0.1"}) {
    auto ctx = (*ca)->serverContext(host);
    ASSERT_TRUE(ctx) << ctx.error().text;
    EXPECT_FALSE(verifies(SSL_CTX_get0_certificate(*ctx), caCert, host)) << host;
  }
  X509_free(caCert);
}

}  // namespace
}  // namespace ov::sandbox
