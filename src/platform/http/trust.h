// Trust material for certificate checks, loaded at most once per run and shared by every
// client of the run. The system's hashed certificate directory is read lazily, one CA at a
// time, where it exists; the whole bundle is parsed only where it does not.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"

struct x509_store_st;  // OpenSSL's X509_STORE, kept out of the callers' view

namespace ov::http {

struct TrustSettings {
  std::string systemDir = "/etc/ssl/certs";
  std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  std::string extraCaFile;  // an added PEM file of trusted roots (tests add their own CA)
  // The caller named its own trust in place of the system's: then the bundle is loaded when
  // named (a missing one is an error), the directories are searched when named (a list split by
  // ':', as OpenSSL takes it), and nothing else is trusted.
  bool callerNamed = false;
};

// The trust of a run as OpenSSL-based programs take it: SSL_CERT_FILE and SSL_CERT_DIR, when
// either is set and not empty, replace the system's bundle and directory, so a caller can trust
// a local stand-in's CA without root and without changing the system. `certFile` and `certDir`
// are the variables' values (null when unset).
TrustSettings callerTrust(TrustSettings defaults, const char* certFile, const char* certDir);
// The same from this process's environment.
TrustSettings environmentTrust();

class TrustStore {
 public:
  explicit TrustStore(TrustSettings settings);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The OpenSSL store, built on first use; the error tells why the trust material could not be
  // loaded (a lower-case sentence). Either is kept for the rest of the run.
  Result<x509_store_st*> x509Store();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::http
