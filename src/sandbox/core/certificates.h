// The sandbox's own certificate authority and the server certificates it signs, one per host,
// so that a client which trusts the authority's certificate (SSL_CERT_FILE) accepts the sandbox
// as each of the service hosts. RSA throughout: a client limited to ECDHE_RSA and RSA suites
// under TLS 1.2 must find a suite it can use.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace ov::sandbox {

// A new 2048-bit RSA private key in PKCS #8 PEM ("BEGIN PRIVATE KEY"), the form of Google's
// service-account key files.
Result<std::string> makeRsaKeyPem();

class CertificateAuthority {
 public:
  // Reads <dir>/ca.pem and <dir>/ca-key.pem, or makes them when the folder holds neither (the
  // key file readable by its owner only). A folder with one and not the other, or a pair that
  // does not match, is an error: the caller should not lose a CA that clients already trust.
  static Result<std::unique_ptr<CertificateAuthority>> loadOrCreate(
      const std::filesystem::path& dir);
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  const std::filesystem::path& certificateFile() const { return certFile_; }
  const std::string& certificatePem() const { return certPem_; }

  // A server context presenting a certificate for `host` (a DNS name, or an IPv4 address that
  // goes into an IP address entry), made on first use and kept. TLS 1.2 and 1.3; ALPN offers
  // http/1.1 alone. The context lives as long as the authority.
  Result<SSL_CTX*> serverContext(std::string_view host);

 private:
  CertificateAuthority() = default;
  Result<void> makeLeafKey();

  std::filesystem::path certFile_;
  std::string certPem_;
  EVP_PKEY* caKey_ = nullptr;
  X509* caCert_ = nullptr;
  EVP_PKEY* leafKey_ = nullptr;  // one key for this run, shared by every host's certificate
  std::mutex mutex_;
  std::map<std::string, SSL_CTX*, std::less<>> contexts_;
};

}  // namespace ov::sandbox
