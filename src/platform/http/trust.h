// Trust material for certificate checks, loaded at most once per run and shared by every
// client of the run. The system's hashed certificate directory is read lazily, one CA at a
// time, where it exists; the whole bundle is parsed only where it does not.
#pragma once

#include <memory>
#include <string>

namespace ov::http {

struct TrustSettings {
  std::string systemDir = "/etc/ssl/certs";
  std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  std::string extraCaFile;  // an added PEM file of trusted roots (tests add their own CA)
};

class TrustStore {
 public:
  explicit TrustStore(TrustSettings settings);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The OpenSSL X509_STORE (as void* to keep OpenSSL out of this header), built on first use;
  // null when the trust material could not be loaded.
  void* x509Store();
  // Why x509Store() is null (a lower-case sentence); empty when it is not.
  const std::string& error();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::http
