#include "platform/http/trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/text/ascii.h"

namespace ov::http {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

bool isHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// "1a2b3c4d.0": the names c_rehash gives the links of a hashed certificate directory.
bool isHashedName(std::string_view name) {
  constexpr std::size_t kHashLength = 8;
  if (name.size() < kHashLength + 2 || name[kHashLength] != '.') return false;
  for (std::size_t i = 0; i < kHashLength; ++i) {
    if (!isHexDigit(name[i])) return false;
  }
  for (std::size_t i = kHashLength + 1; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// A directory only helps if it has been hashed; many systems ship the PEM files without links.
bool isHashedDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (isHashedName(it->path().filename().string())) return true;
  }
  return false;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The lookup method only records the directory; each CA is read when a chain first needs it.
bool addHashedDirectory(X509_STORE* store, const std::string& dir) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  return lookup != nullptr && X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) == 1;
}

// The most telling entry of OpenSSL's error queue, lower-case: a failed open() sits early in the
// queue under errno, and the entries after it only say "system lib".
std::string lastOpenSslError() {
  std::string text = "unknown error";
  while (unsigned long code = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(code)) {
      text = std::error_code(ERR_GET_REASON(code), std::generic_category()).message();
      ERR_clear_error();
      break;
    }
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "error " + std::to_string(code);
  }
  return text::toLowerAscii(text);
}

}  // namespace

struct TrustStore::Impl {
  TrustSettings settings;
  std::once_flag built;
  Result<StorePtr> store = fail("certificate store not built");

  Result<StorePtr> build() const {
    StorePtr s(X509_STORE_new());
    if (!s) return fail("unable to create certificate store: " + lastOpenSslError());
    if (auto ok = addSystemTrust(s.get()); !ok) return tl::unexpected(ok.error());
    if (auto ok = addExtraTrust(s.get()); !ok) return tl::unexpected(ok.error());
    return s;
  }

  Result<void> addSystemTrust(X509_STORE* s) const {
    if (settings.callerNamed) return addNamedTrust(s);
    if (isHashedDirectory(settings.systemDir)) {
      if (addHashedDirectory(s, settings.systemDir)) return {};
      return fail("unable to use certificate directory " + settings.systemDir + ": " +
                  lastOpenSslError());
    }
    // No system trust at all is not an error here: verification then fails per connection.
    if (!fileExists(settings.systemBundle)) return {};
    if (X509_STORE_load_file(s, settings.systemBundle.c_str()) == 1) return {};
    return fail("unable to load certificate bundle " + settings.systemBundle + ": " +
                lastOpenSslError());
  }

  // What the caller named is used as named, whether or not the directory has hashed names yet:
  // the caller asked for it, and a wrong name should fail rather than quietly trust nothing.
  Result<void> addNamedTrust(X509_STORE* s) const {
    if (!settings.systemBundle.empty() &&
        X509_STORE_load_file(s, settings.systemBundle.c_str()) != 1) {
      return fail("unable to load certificate bundle " + settings.systemBundle + ": " +
                  lastOpenSslError());
    }
    if (!settings.systemDir.empty() && !addHashedDirectory(s, settings.systemDir)) {
      return fail("unable to use certificate directory " + settings.systemDir + ": " +
                  lastOpenSslError());
    }
    return {};
  }

  Result<void> addExtraTrust(X509_STORE* s) const {
    if (settings.extraCaFile.empty()) return {};
    if (X509_STORE_load_file(s, settings.extraCaFile.c_str()) == 1) return {};
    return fail("unable to load certificate file " + settings.extraCaFile + ": " +
                lastOpenSslError());
  }
};

TrustSettings callerTrust(TrustSettings defaults, const char* certFile, const char* certDir) {
  const bool file = certFile != nullptr && *certFile != '\0';
  const bool dir = certDir != nullptr && *certDir != '\0';
  if (!file && !dir) return defaults;
  defaults.callerNamed = true;
  defaults.systemBundle = file ? certFile : "";
  defaults.systemDir = dir ? certDir : "";
  return defaults;
}

TrustSettings environmentTrust() {
  return callerTrust(TrustSettings{}, std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"));
}

TrustStore::TrustStore(TrustSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
}

TrustStore::~TrustStore() = default;

Result<x509_store_st*> TrustStore::x509Store() {
  std::call_once(impl_->built, [this] { impl_->store = impl_->build(); });
  if (!impl_->store) return tl::unexpected(impl_->store.error());
  return impl_->store->get();
}

}  // namespace ov::http
