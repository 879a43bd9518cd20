#include "sandbox/core/certificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ov::sandbox {
namespace {

constexpr long kCaDays = 3650;
constexpr long kLeafDays = 365;
constexpr int kRsaBits = 2048;
// The only names the sandbox signs for: the six service hosts and its own address. A client
// that trusts the CA (or a copy of its key that got out) trusts it for nothing else.
constexpr std::string_view kPermittedNames =
    "critical,permitted;DNS:oauth2.googleapis.com,permitted;DNS:www.googleapis.com,"
    "permitted;DNS:gmail.googleapis.com,permitted;DNS:login.microsoftonline.com,"
    "permitted;DNS:graph.microsoft.com,permitted;DNS:api.openai.com,"
    "permitted;IP:127.0.0.1/255.255.255.255";
// ALPN's wire form: a length byte, then the protocol name.
constexpr unsigned char kAlpnWire[] = "\x08http/1.1";

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string out(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<std::string> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("read " + file.string() + ": cannot open");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Result<void> writeWhole(const std::filesystem::path& file, std::string_view bytes, int mode) {
  const auto temp = file.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("write " + file.string() + ": " + std::strerror(errno));
  ::fchmod(fd, static_cast<mode_t>(mode));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("write " + file.string() + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail("write " + file.string() + ": " + std::strerror(err));
  }
  return {};
}

Result<std::string> pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(opensslError("write pem"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> pemOfKey(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(opensslError("write key pem"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<PkeyPtr> newRsaKey() {
  PkeyPtr key(EVP_RSA_gen(kRsaBits));
  if (!key) return fail(opensslError("make rsa key"));
  return key;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7F;  // a positive number
  bytes[0] |= 0x01;  // and never a short one
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

Result<X509Ptr> makeCertificate(EVP_PKEY* subjectKey, const std::string& commonName, long days,
                                X509* issuer, EVP_PKEY* issuerKey,
                                const std::vector<std::pair<int, std::string>>& extensions) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get())) {
    return fail(opensslError("make certificate"));
  }
  // An hour back, so a client whose clock is a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ov-sandbox"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    if (!addExtension(cert.get(), signer, nid, value.c_str())) {
      return fail(opensslError("certificate extension " + value));
    }
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) {
    return fail(opensslError("sign certificate"));
  }
  return cert;
}

bool isIpv4(std::string_view host) {
  unsigned char buf[4];
  std::string copy(host);
  return ::inet_pton(AF_INET, copy.c_str(), buf) == 1;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  // Only http/1.1 is spoken; a client that offers something else alone gets no ALPN answer.
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLen, kAlpnWire, sizeof kAlpnWire - 1, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::string> makeRsaKeyPem() {
  auto key = newRsaKey();
  if (!key) return tl::unexpected(key.error());
  return pemOfKey(key->get());
}

CertificateAuthority::~CertificateAuthority() {
  for (auto& [host, ctx] : contexts_) SSL_CTX_free(ctx);
  EVP_PKEY_free(leafKey_);
  EVP_PKEY_free(caKey_);
  X509_free(caCert_);
}

Result<std::unique_ptr<CertificateAuthority>> CertificateAuthority::loadOrCreate(
    const std::filesystem::path& dir) {
  std::unique_ptr<CertificateAuthority> ca(new CertificateAuthority());
  std::error_code ec;
  // The CA's key lives here: a folder made now is its owner's alone, whatever the umask.
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  ca->certFile_ = std::filesystem::absolute(dir / "ca.pem", ec).lexically_normal();
  if (ec) ca->certFile_ = dir / "ca.pem";
  const auto keyFile = dir / "ca-key.pem";
  const bool haveCert = std::filesystem::exists(ca->certFile_, ec);
  const bool haveKey = std::filesystem::exists(keyFile, ec);
  if (haveCert != haveKey) {
    return fail("the folder " + dir.string() +
                " holds only one of ca.pem and ca-key.pem; remove it to make a new ca");
  }
  if (haveCert) {
    auto certPem = readWhole(ca->certFile_);
    if (!certPem) return tl::unexpected(certPem.error());
    auto keyPem = readWhole(keyFile);
    if (!keyPem) return tl::unexpected(keyPem.error());
    BioPtr certBio(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
    BioPtr keyBio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
    ca->caCert_ = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    ca->caKey_ = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    if (!ca->caCert_ || !ca->caKey_ || X509_check_private_key(ca->caCert_, ca->caKey_) != 1) {
      ERR_clear_error();
      return fail("the ca in " + dir.string() +
                  " cannot be read or its key does not match; remove the folder to make a new ca");
    }
    ca->certPem_ = std::move(*certPem);
  } else {
    auto key = newRsaKey();
    if (!key) return tl::unexpected(key.error());
    auto cert = makeCertificate(key->get(), "ov-sandbox CA", kCaDays, nullptr, key->get(),
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_name_constraints, std::string(kPermittedNames)},
                                 {NID_subject_key_identifier, "hash"}});
    if (!cert) return tl::unexpected(cert.error());
    auto keyPem = pemOfKey(key->get());
    if (!keyPem) return tl::unexpected(keyPem.error());
    auto certPem = pemOf(cert->get());
    if (!certPem) return tl::unexpected(certPem.error());
    // The key first: a folder with ca.pem always has its key beside it.
    if (auto w = writeWhole(keyFile, *keyPem, 0600); !w) return tl::unexpected(w.error());
    if (auto w = writeWhole(ca->certFile_, *certPem, 0644); !w) return tl::unexpected(w.error());
    ca->caKey_ = key->release();
    ca->caCert_ = cert->release();
    ca->certPem_ = std::move(*certPem);
  }
  if (auto k = ca->makeLeafKey(); !k) return tl::unexpected(k.error());
  return ca;
}

Result<void> CertificateAuthority::makeLeafKey() {
  auto key = newRsaKey();
  if (!key) return tl::unexpected(key.error());
  leafKey_ = key->release();
  return {};
}

Result<SSL_CTX*> CertificateAuthority::serverContext(std::string_view host) {
  std::lock_guard lock(mutex_);
  if (auto it = contexts_.find(host); it != contexts_.end()) return it->second;
  const std::string name(host);
  const std::string san = (isIpv4(name) ? "IP:" : "DNS:") + name;
  // An address's certificate names it in its IP entry alone: a common name that reads like a
  // host name would be held to the CA's DNS constraints and fail them.
  const std::string commonName = isIpv4(name) ? "ov-sandbox at " + name : name;
  auto cert = makeCertificate(leafKey_, commonName, kLeafDays, caCert_, caKey_,
                              {{NID_basic_constraints, "critical,CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_subject_alt_name, san},
                               {NID_subject_key_identifier, "hash"},
                               {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return tl::unexpected(cert.error());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return fail(opensslError("tls context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_use_certificate(ctx, cert->get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, leafKey_) != 1 || SSL_CTX_check_private_key(ctx) != 1 ||
      SSL_CTX_add1_chain_cert(ctx, caCert_) != 1) {
    SSL_CTX_free(ctx);
    return fail(opensslError("tls certificate"));
  }
  static const unsigned char kSessionContext[] = "ov-sandbox";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  contexts_.emplace(name, ctx);
  return ctx;
}

}  // namespace ov::sandbox
