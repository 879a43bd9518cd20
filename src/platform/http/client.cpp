#include "platform/http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/text/ascii.h"

#ifndef OV_VERSION
#define OV_VERSION "0"
#endif

namespace ov::http {
namespace {

constexpr long kMaxRedirects = 10;
// Open connections a pool keeps: room for every host the services speak to (token endpoints,
// APIs, the assistant's) with some to spare; beyond it the longest unused one is closed.
constexpr long kPooledConnections = 16;
constexpr const char* kUserAgent = "ov-cli/" OV_VERSION;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;

struct ShareFree {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareFree>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// libcurl (and through it OpenSSL) is set up only when the first request needs it, so a run
// that ends before any request never initialises either. A magic static makes it once per
// process.
CURLcode initCurlOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

std::string_view trim(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters: what a method or a header name may consist of.
bool isToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// A line break or NUL in a value would let one header smuggle in others.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return text::equalFoldAscii(h.name, name); });
}

bool methodCarriesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The texts never name the offending header value: it may be a token.
Result<void> checkRequest(const Request& request) {
  if (!isToken(request.method)) return fail("invalid http method");
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) return fail("invalid http header name");
    if (!isFieldValue(h.value)) return fail("invalid value of http header " + h.name);
  }
  if (request.bodySource) {
    if (!methodCarriesBody(request.method)) {
      return fail("invalid http request: " + request.method + " carries no streamed body");
    }
    if (!request.body.empty()) return fail("invalid http request: both a body and a body source");
    if (!request.bodySource->open) return fail("invalid http request: body source has no reader");
    if (request.bodySource->size >
        static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
      return fail("invalid http request: body source too large");
    }
  }
  return {};
}

bool appendLine(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// The caller's headers in its order; libcurl's own defaults that the caller did not ask for are
// switched off ("Name:" removes a header, "Name;" sends one with an empty value).
Result<SlistPtr> buildHeaderList(const std::vector<Header>& headers) {
  SlistPtr list;
  bool ok = true;
  for (const Header& h : headers) {
    ok = ok && appendLine(list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(headers, name)) ok = ok && appendLine(list, std::string(name) + ":");
  }
  if (!ok) return fail("unable to build http headers: out of memory");
  return list;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A streamed body on its way out: the reader of the current sending and how far it got.
struct Upload {
  const BodySource* source = nullptr;
  BodyReader reader;  // opened on the first read of each sending
  std::uint64_t sent = 0;
  std::optional<Error> failure;
};

size_t abortUpload(Upload& upload, std::string detail) {
  upload.failure = Error("unable to produce the request body: " + std::move(detail));
  return CURL_READFUNC_ABORT;
}

// libcurl asks for at most what its buffer holds; the reader is never asked for bytes past the
// announced size, so what goes out always matches Content-Length.
size_t onUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::uint64_t left = upload->source->size - upload->sent;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (room == 0) return 0;
  if (!upload->reader) {
    auto reader = upload->source->open();
    if (!reader) return abortUpload(*upload, reader.error().text);
    upload->reader = std::move(*reader);
  }
  auto given = upload->reader(buffer, room);
  if (!given) return abortUpload(*upload, given.error().text);
  if (*given == 0 || *given > room) {
    return abortUpload(*upload, "the source gave " + std::to_string(upload->sent + *given) +
                                    " of the announced " + std::to_string(upload->source->size) +
                                    " bytes");
  }
  upload->sent += *given;
  return *given;
}

// Sending the body again (a redirect that keeps the method) starts it over; any other position
// is refused, and libcurl then ends the exchange with its rewind error.
int onUploadSeek(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  auto* upload = static_cast<Upload*>(user);
  upload->reader = nullptr;
  upload->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// What one exchange collects, and what the callbacks need to know about it.
struct Exchange {
  Response response;
  bool replayable = false;  // the method may be sent twice without harm
  int unanswered = 0;       // requests sent since the last status line
  bool refusedResend = false;
  bool finalStatusSeen = false;  // a status line of 200 or above has arrived
};

// "HTTP/1.1 200 OK" or "HTTP/2 200": an interim 1xx answer is not the answer yet.
bool isFinalStatusLine(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return false;
  return line[space + 1] >= '2' && line[space + 1] <= '9';
}

// Collects the headers of the last response only: a status line (of a redirect, an interim
// 1xx answer or the final answer) starts a fresh list.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  auto* headers = &exchange->response.headers;
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    headers->clear();
    exchange->unanswered = 0;
    if (isFinalStatusLine(line)) exchange->finalStatusSeen = true;
    return size * count;
  }
  bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
  line = trim(line);
  if (line.empty()) return size * count;
  if (continuation && !headers->empty()) {
    headers->back().value += " ";
    headers->back().value += line;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers->push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

// libcurl silently sends a request again on a fresh connection when a reused one closed without
// any answer. The first one may well have been carried out (an event created, a mail sent), so
// only methods that are safe to repeat get that second try; a redirect is answered first and
// so is never mistaken for one.
int beforeSending(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->unanswered > 0 && !exchange->replayable) {
    exchange->refusedResend = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++exchange->unanswered;
  return CURL_PREREQFUNC_OK;
}

// Every connection verifies against the run's one store, so trust material is parsed once
// however many connections and clients the run opens.
CURLcode useSharedStore(CURL*, void* sslCtx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// setopt with the first failure kept, so that a long list of settings reads as one block.
class Setter {
 public:
  explicit Setter(CURL* h) : h_(h) {}
  template <typename T>
  void operator()(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(h_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* h_;
  CURLcode code_ = CURLE_OK;
};

void setSecurity(Setter& set, const ClientOptions& options, X509_STORE* store) {
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Without these libcurl would parse its compiled-in bundle for every connection.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &useSharedStore);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(store));
  if (!options.tls12Ciphers.empty()) set(CURLOPT_SSL_CIPHER_LIST, options.tls12Ciphers.c_str());
}

void setTransport(Setter& set, const ClientOptions& options, const Request& request) {
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, options.http11Only ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                               : static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy overrides every proxy variable of the environment.
  if (options.noProxy) set(CURLOPT_PROXY, "");
  if (options.timeoutMs > 0) set(CURLOPT_TIMEOUT_MS, options.timeoutMs);
}

void setMethodAndBody(Setter& set, const Request& request, Upload& upload) {
  if (request.method == "GET") {
    // A GET carries no body, whatever the request holds.
    set(CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "POST") {
    // Plain POST (not a custom method), so that a 301/302/303 turns into a GET as usual.
    set(CURLOPT_POST, 1L);
  } else {
    // A streamed body is read only for a POST-like request; the custom method names it.
    if (request.bodySource) set(CURLOPT_POST, 1L);
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.bodySource) {
    upload.source = &*request.bodySource;
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySource->size));
    set(CURLOPT_READFUNCTION, &onUpload);
    set(CURLOPT_READDATA, static_cast<void*>(&upload));
    set(CURLOPT_SEEKFUNCTION, &onUploadSeek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(&upload));
    return;
  }
  if (methodCarriesBody(request.method) || !request.body.empty()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  }
}

std::string transportError(CURLcode code, const char* detail) {
  std::string text = text::toLowerAscii(curl_easy_strerror(code));
  std::string_view extra = trim(detail);
  if (!extra.empty()) text += ": " + text::toLowerAscii(extra);
  return text;
}

}  // namespace

struct ConnectionPool::Impl {
  SharePtr share;  // made when the first client needs it

  Result<CURLSH*> handle() {
    if (share) return share.get();
    CURLcode init = initCurlOnce();
    if (init != CURLE_OK) return fail("unable to set up libcurl: " + transportError(init, ""));
    SharePtr made(curl_share_init());
    if (!made) return fail("unable to set up libcurl: out of memory");
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      if (curl_share_setopt(made.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK) {
        return fail("unable to set up libcurl: connection sharing unavailable");
      }
    }
    share = std::move(made);
    return share.get();
  }
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {}
ConnectionPool::~ConnectionPool() = default;

struct Client::Impl {
  std::shared_ptr<TrustStore> trust;
  ClientOptions options;
  // Declared before the handle, so that the handle is gone before the pool it uses may go.
  std::shared_ptr<ConnectionPool> pool;
  EasyPtr easy;  // made on the first request and kept, so that its connections stay open
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Result<CURL*> handle() {
    if (easy) return easy.get();
    CURLcode init = initCurlOnce();
    if (init != CURLE_OK) return fail("unable to set up libcurl: " + transportError(init, ""));
    EasyPtr made(curl_easy_init());
    if (!made) return fail("unable to set up libcurl: out of memory");
    if (pool) {
      // curl_easy_reset keeps the share: it is set once for the handle's life.
      auto share = pool->impl_->handle();
      if (!share) return tl::unexpected(share.error());
      const CURLcode code = curl_easy_setopt(made.get(), CURLOPT_SHARE, *share);
      if (code != CURLE_OK) return fail("unable to set up libcurl: " + transportError(code, ""));
    }
    easy = std::move(made);
    return easy.get();
  }

  Result<X509_STORE*> store() {
    if (!trust) return fail("no trusted certificates configured");
    return trust->x509Store();
  }

  Result<Response> perform(CURL* h, X509_STORE* s, const Request& request) {
    auto headerList = buildHeaderList(request.headers);
    if (!headerList) return tl::unexpected(headerList.error());

    Exchange exchange;
    Upload upload;
    exchange.replayable = request.method == "GET" || request.method == "HEAD";
    Response& response = exchange.response;
    errorBuffer[0] = '\0';
    curl_easy_reset(h);  // options only: the connection cache stays
    Setter set(h);
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_URL, request.url.c_str());
    // Send the path as the caller built it: an identifier "." or ".." must not be squashed.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_HTTPHEADER, headerList->get());
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&response.body));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
    set(CURLOPT_PREREQFUNCTION, &beforeSending);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&exchange));
    setSecurity(set, options, s);
    setTransport(set, options, request);
    setMethodAndBody(set, request, upload);
    if (pool) set(CURLOPT_MAXCONNECTS, kPooledConnections);
    if (set.code() != CURLE_OK) return fail(transportError(set.code(), ""));

    CURLcode code = curl_easy_perform(h);
    // No handle may keep pointers into this call's locals.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (upload.failure) return tl::unexpected(*upload.failure);
    if (exchange.refusedResend) {
      return fail(transportError(CURLE_GOT_NOTHING, "connection closed without an answer"));
    }
    if (code != CURLE_OK) {
      Error broken(transportError(code, errorBuffer));
      broken.answerStarted = exchange.finalStatusSeen;
      return tl::unexpected(std::move(broken));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return std::move(response);
  }
};

Client::Client(std::shared_ptr<TrustStore> trust, ClientOptions options,
               std::shared_ptr<ConnectionPool> pool)
    : impl_(std::make_unique<Impl>()) {
  impl_->trust = std::move(trust);
  impl_->options = std::move(options);
  impl_->pool = std::move(pool);
}

Client::~Client() = default;

Result<Response> Client::send(const Request& request) {
  if (auto ok = checkRequest(request); !ok) return tl::unexpected(ok.error());
  auto h = impl_->handle();
  if (!h) return tl::unexpected(h.error());
  auto s = impl_->store();
  if (!s) return tl::unexpected(s.error());
  return impl_->perform(*h, *s, request);
}

}  // namespace ov::http
