#include "platform/http/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs/file.h"
#include "platform/process/interrupt.h"
#include "platform/text/ascii.h"

#ifndef OV_VERSION
#define OV_VERSION "0"
#endif

namespace ov::http {
namespace {

constexpr long kMaxRedirects = 10;
// libcurl hands an HTTP/2 answer's header block to the transfer through its receive buffer; with
// the default 16 KiB a larger block could stay stuck in it for good (an answer whose headers end
// the stream). Room for the largest block libcurl takes in (128 KiB of header text) avoids that.
constexpr long kReceiveBufferBytes = 256 * 1024;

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

using Clock = std::chrono::steady_clock;

// Why the exchange itself ended a transfer that libcurl would have gone on with.
enum class Abandoned { No, Interrupted, Silent, TooLarge, HeadersTooLarge };

// What one exchange collects, and what the callbacks need to know about it.
struct Exchange {
  Response response;
  bool replayable = false;  // the method may be sent twice without harm
  int unanswered = 0;       // requests sent since the last status line
  bool refusedResend = false;
  bool finalStatusSeen = false;  // a status line of 200 or above has arrived
  bool headRequest = false;      // its answer announces a body that never comes
  std::size_t headerBytes = 0;   // of the current answer's header block, status line included

  std::size_t maxAnswerBytes = kMaxAnswerBytes;
  Clock::duration silenceLimit{};  // zero: no limit
  Clock::time_point lastMoved = Clock::now();
  curl_off_t downloaded = 0;  // body bytes as the progress callback last saw them
  curl_off_t uploaded = 0;
  Abandoned abandoned = Abandoned::No;
  int signal = 0;
  int signalsOutlived = 0;  // stop signals that do not end this exchange
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string& body = exchange->response.body;
  exchange->lastMoved = Clock::now();
  if (size * count > exchange->maxAnswerBytes - body.size()) {
    // Anything but the count given ends the transfer with a write error.
    exchange->abandoned = Abandoned::TooLarge;
    return 0;
  }
  body.append(data, size * count);
  return size * count;
}

// Called by libcurl often while bytes flow and about once a second while none do; the only
// place a transfer that waits on a silent peer gets to look at the clock and at signals.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* exchange = static_cast<Exchange*>(user);
  if (process::interruptCount() > exchange->signalsOutlived) {
    exchange->abandoned = Abandoned::Interrupted;
    exchange->signal = process::interruptSignal();
    return 1;
  }
  const auto now = Clock::now();
  if (downloaded != exchange->downloaded || uploaded != exchange->uploaded) {
    exchange->downloaded = downloaded;
    exchange->uploaded = uploaded;
    exchange->lastMoved = now;
  }
  if (exchange->silenceLimit > Clock::duration::zero() &&
      now - exchange->lastMoved >= exchange->silenceLimit) {
    exchange->abandoned = Abandoned::Silent;
    return 1;
  }
  return 0;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": an interim 1xx answer is not the answer yet.
bool isFinalStatusLine(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return false;
  return line[space + 1] >= '2' && line[space + 1] <= '9';
}

// An answer that announces a body past the limit is refused before any of it comes.
bool announcesTooMuch(const Exchange& exchange, const Header& header) {
  if (exchange.headRequest || !text::equalFoldAscii(header.name, "Content-Length")) return false;
  const std::string& value = header.value;
  if (value.empty() || value.size() > 19 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;  // libcurl refuses a malformed length itself
  }
  return std::stoull(value) > exchange.maxAnswerBytes;
}

// Collects the headers of the last response only: a status line (of a redirect, an interim
// 1xx answer or the final answer) starts a fresh list.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  exchange->lastMoved = Clock::now();
  auto* headers = &exchange->response.headers;
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") exchange->headerBytes = 0;
  exchange->headerBytes += line.size();
  if (exchange->headerBytes >= kMaxHeaderBytes) {
    exchange->abandoned = Abandoned::HeadersTooLarge;
    return 0;
  }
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
    if (announcesTooMuch(*exchange, headers->back())) {
      exchange->abandoned = Abandoned::TooLarge;
      return 0;
    }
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

// The sockets of the connections one connection cache holds, from libcurl opening each to its
// closing it, and which of them carry HTTP/2.
struct SocketRegistry {
  struct Entry {
    curl_socket_t fd;
    bool multiplexed;
  };
  std::vector<Entry> open;

  void markUsed(curl_socket_t fd, bool multiplexed) {
    for (Entry& entry : open) {
      if (entry.fd == fd) entry.multiplexed = multiplexed;
    }
  }
};

int onSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    try {
      static_cast<SocketRegistry*>(user)->open.push_back({fd, false});
    } catch (...) {
      // Unlisted, the connection is only never checked before reuse.
    }
  }
  return CURL_SOCKOPT_OK;
}

int onSocketClosing(void* user, curl_socket_t fd) {
  auto& open = static_cast<SocketRegistry*>(user)->open;
  open.erase(std::remove_if(open.begin(), open.end(),
                            [fd](const SocketRegistry::Entry& entry) { return entry.fd == fd; }),
             open.end());
  return ::close(fd);
}

#ifndef POLLRDHUP
#define POLLRDHUP 0
#endif

// libcurl owns the descriptor and closes it when it drops the connection. An unconnected socket
// put in its place ends the old connection now, and libcurl's own check before reusing one then
// finds it not connected and opens a fresh connection instead.
void retire(curl_socket_t fd) {
  const int blank = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (blank < 0) return;
#ifdef __linux__
  ::dup3(blank, fd, O_CLOEXEC);
#else
  if (::dup2(blank, fd) >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  ::close(blank);
}

// Before a request, every kept connection that the server has ended while it sat unused is let
// go of. An HTTP/1 server says nothing on a connection until asked, so anything waiting there
// is its goodbye (the TLS close_notify before it closes), and an end of stream or a reset means
// the connection is gone. libcurl itself takes waiting bytes for a sign of life and would write
// the request on such a connection, where it is lost unanswered; a POST lost that way cannot
// be sent again (it may have been carried out), a request never written can. An HTTP/2 server
// may send frames at any time, so there only an end or a reset counts.
void retireEndedConnections(SocketRegistry& registry) {
  if (registry.open.empty()) return;
  std::vector<pollfd> polled;
  try {
    polled.reserve(registry.open.size());
  } catch (...) {
    return;
  }
  for (const auto& entry : registry.open) polled.push_back({entry.fd, POLLIN | POLLRDHUP, 0});
  if (::poll(polled.data(), static_cast<nfds_t>(polled.size()), 0) <= 0) return;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    const short events = polled[i].revents;
    if (events & POLLNVAL) continue;
    const bool ended = (events & (POLLERR | POLLHUP | POLLRDHUP)) != 0 ||
                       ((events & POLLIN) != 0 && !registry.open[i].multiplexed);
    if (ended) retire(registry.open[i].fd);
  }
}

// Which protocol the connection that `h` just used speaks, for the check before its next request.
// Asked once the transfer is done, while the handle still knows its connection.
void noteProtocol(CURL* h, SocketRegistry& registry) {
  curl_socket_t used = CURL_SOCKET_BAD;
  long version = 0;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &used) == CURLE_OK && used != CURL_SOCKET_BAD &&
      curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    registry.markUsed(used, version >= CURL_HTTP_VERSION_2_0);
  }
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
  // A user name in an address would go out as a Basic credential to whatever host it names.
  set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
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

void setTransport(Setter& set, const ClientOptions& options, long timeoutMs, Exchange& exchange) {
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, options.http11Only ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                               : static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Redirects are the exchange's own business (see Client::send): libcurl would carry every
  // header but Authorization, and on 307/308 the body, to whatever host one names.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // An empty proxy overrides every proxy variable of the environment.
  if (options.noProxy) set(CURLOPT_PROXY, "");
  if (timeoutMs > 0) set(CURLOPT_TIMEOUT_MS, timeoutMs);
  set(CURLOPT_MAXAGE_CONN, std::max(0L, options.maxIdleSeconds));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
}

// One sending of a request: its own method and URL, or those a redirect turned it into (a GET
// sends no body, so a request turned into one leaves its body behind).
struct Hop {
  std::string method;
  std::string url;
};

void setMethodAndBody(Setter& set, const Request& request, const Hop& hop, Upload& upload) {
  if (hop.method == "GET") {
    // A GET carries no body, whatever the request holds.
    set(CURLOPT_HTTPGET, 1L);
    return;
  }
  if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    return;
  }
  if (hop.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    // A streamed body is read only for a POST-like request; the custom method names it.
    if (request.bodySource) set(CURLOPT_POST, 1L);
    set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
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

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// What decides where a request goes: scheme, host and port (the scheme's default port when the
// URL names none), lower-case.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out = text::toLowerAscii(value);
  curl_free(value);
  return out;
}

std::optional<Origin> originOf(const std::string& address) {
  UrlPtr url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  auto host = urlPart(url.get(), CURLUPART_HOST);
  auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

// The host a failure text names; the address itself may carry a key in its query.
std::string hostOf(const std::string& address) {
  auto origin = originOf(address);
  return origin ? origin->host : std::string("unknown host");
}

// "120 s", "300 ms".
std::string describeDuration(long ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Over HTTP/2, libcurl collects a header block in a buffer of 128 KiB (kMaxHeaderBytes) before
// the header callback sees any of it; a larger block fails inside its nghttp2 callback, which
// it reports in these words. Its callbacks fail otherwise only on internal faults (lost stream
// state, no memory), so the words are taken to mean the block was too large.
bool isHttp2HeaderOverflow(CURLcode code, const char* detail) {
  return code == CURLE_RECV_ERROR &&
         std::string_view(detail).find("nghttp2_session_mem_recv() returned -902") !=
             std::string_view::npos;
}

bool isRedirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The usual method rules: 303 asks for a GET of the new address, and so do 301 and 302 for a
// POST (what every browser does); 307 and 308 send the same method with the same body.
Hop redirected(const Hop& from, long status, std::string location) {
  const bool turnsIntoGet = (status == 303 && from.method != "GET" && from.method != "HEAD") ||
                            ((status == 301 || status == 302) && from.method == "POST");
  return Hop{turnsIntoGet ? std::string("GET") : from.method, std::move(location)};
}

}  // namespace

namespace {

struct MultiFree {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;

// Transfers handed over by many threads, carried out together by one thread that owns a multi
// handle: its connection cache serves every transfer, and HTTP/2 streams to one host share a
// connection. A handle's callbacks run on that thread while the thread that handed it over
// waits, so they touch nothing but the handle's own exchange and the list of sockets, which
// this thread alone touches.
//
// The thread waits on the sockets libcurl names and drives only the transfers whose socket is
// ready or whose timer is due, so an answer costs the work of its own transfer, not a look at
// every transfer under way. Every transfer is still driven at least every kWait: that is when
// its progress callback looks at the clock and at stop signals.
class Multiplexer {
 public:
  // `sockets` lists the connections of the multi handle's cache; it outlives the multiplexer.
  static Result<std::unique_ptr<Multiplexer>> start(std::size_t maxPerHost,
                                                    SocketRegistry& sockets) {
    CURLcode init = initCurlOnce();
    if (init != CURLE_OK) return fail("unable to set up libcurl: " + transportError(init, ""));
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return fail("unable to set up libcurl: no pipe for the transfers");
    std::unique_ptr<Multiplexer> made(new Multiplexer(sockets, pipeEnds));
    for (const int end : pipeEnds) {
      if (::fcntl(end, F_SETFL, O_NONBLOCK) != 0 || ::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
        return fail("unable to set up libcurl: no pipe for the transfers");
      }
    }
    made->multi_.reset(curl_multi_init());
    CURLM* multi = made->multi_.get();
    if (!multi) return fail("unable to set up libcurl: out of memory");
    const long perHost = static_cast<long>(maxPerHost);
    if (curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, perHost) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPooledConnections + 2 * perHost) !=
            CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(made.get())) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(made.get())) != CURLM_OK) {
      return fail("unable to set up libcurl: connection sharing unavailable");
    }
    try {
      made->thread_ = std::thread([m = made.get()] { m->loop(); });
    } catch (const std::system_error&) {
      return fail("unable to set up libcurl: no thread for the transfers");
    }
    return made;
  }

  ~Multiplexer() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    multi_.reset();  // closes its connections, telling onSocket of each while this still exists
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // Carries out the transfer `easy` is set up for and returns how it ended, as
  // curl_easy_perform would.
  CURLcode perform(CURL* easy) {
    Job job;
    job.easy = easy;
    std::unique_lock lock(mutex_);
    if (stopping_) return CURLE_FAILED_INIT;
    handedOver_.push_back(&job);
    // The thread looks at the handed-over transfers before each wait: it needs a wake-up only
    // while it waits, and one per wait.
    const bool wakeNeeded = waiting_ && !woken_;
    if (wakeNeeded) woken_ = true;
    lock.unlock();
    if (wakeNeeded) wake();
    std::unique_lock own(job.mutex);
    job.finished.wait(own, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    CURL* easy = nullptr;
    CURLcode result = CURLE_OK;
    bool done = false;
    // Its own: an ended transfer wakes the one thread waiting for it, not every one, and
    // neither of them waits for the lock of the transfers handed over.
    std::mutex mutex;
    std::condition_variable finished;
  };

  // How long a wait lasts at most: every transfer is driven at least this often.
  static constexpr auto kWait = std::chrono::milliseconds(100);

  Multiplexer(SocketRegistry& sockets, const int pipeEnds[2])
      : sockets_(sockets), wakeRead_(pipeEnds[0]), wakeWrite_(pipeEnds[1]) {}

  void wake() {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
  }

  // What libcurl wants to hear of a socket, kept for the next wait.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Multiplexer*>(user);
    auto& watched = self->watched_;
    const auto at = std::find_if(watched.begin(), watched.end(),
                                 [fd](const pollfd& entry) { return entry.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
      if (at != watched.end()) watched.erase(at);
      return 0;
    }
    const short events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                            ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    try {
      if (at != watched.end()) {
        at->events = events;
      } else {
        watched.push_back({fd, events, 0});
      }
    } catch (...) {
      return -1;
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Multiplexer*>(user);
    if (timeoutMs < 0) {
      self->timer_.reset();
    } else {
      self->timer_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  void finish(Job* job, CURLcode result) {
    std::lock_guard lock(job->mutex);
    job->result = result;
    job->done = true;
    job->finished.notify_one();
  }

  // Drives what is due: every transfer once kWait has passed since they all were last, else
  // those of the sockets found ready and those whose timer has come.
  void drive(const std::vector<pollfd>& ready) {
    int active = 0;
    const auto now = Clock::now();
    if (now - lastFullPass_ >= kWait) {
      lastFullPass_ = now;
      // The one call of the socket interface that drives every transfer; libcurl marks it as
      // superseded by socket_action, which drives one socket's, but keeps it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      curl_multi_socket_all(multi_.get(), &active);
#pragma GCC diagnostic pop
      return;
    }
    for (const pollfd& entry : ready) {
      const int bits = ((entry.revents & POLLIN) ? CURL_CSELECT_IN : 0) |
                       ((entry.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                       ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi_.get(), entry.fd, bits, &active);
    }
    if (timer_ && *timer_ <= Clock::now()) {
      timer_.reset();
      curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &active);
    }
  }

  // Waits for a socket, the timer, a wake-up or kWait since the last pass over every transfer;
  // fills `ready` with the sockets found ready.
  void wait(std::vector<pollfd>& polled, std::vector<pollfd>& ready) {
    ready.clear();
    const auto now = Clock::now();
    auto until = lastFullPass_ + kWait;
    if (timer_ && *timer_ < until) until = *timer_;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    {
      std::lock_guard lock(mutex_);
      if (!handedOver_.empty() || stopping_) return;
      waiting_ = true;
    }
    polled.clear();
    polled.push_back({wakeRead_, POLLIN, 0});
    polled.insert(polled.end(), watched_.begin(), watched_.end());
    const int found = ::poll(polled.data(), static_cast<nfds_t>(polled.size()),
                             static_cast<int>(std::clamp<long long>(left, 0, kWait.count())));
    bool drain = false;
    {
      std::lock_guard lock(mutex_);
      waiting_ = false;
      drain = woken_;
      woken_ = false;
    }
    if (drain || (found > 0 && polled[0].revents != 0)) {
      char bytes[64];
      while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
      }
    }
    if (found <= 0) return;
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents != 0) ready.push_back(polled[i]);
    }
  }

  void loop() {
    std::unordered_map<CURL*, Job*> running;
    std::vector<Job*> arrived;
    std::vector<pollfd> polled;
    std::vector<pollfd> ready;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_ && handedOver_.empty() && running.empty()) break;
        arrived.swap(handedOver_);
      }
      // Kept connections are looked at only while none carries a transfer (between bursts, and
      // so after any pause): bytes waiting on one in use may be its answer.
      if (running.empty() && !arrived.empty()) retireEndedConnections(sockets_);
      for (Job* job : arrived) {
        if (curl_multi_add_handle(multi_.get(), job->easy) != CURLM_OK) {
          finish(job, CURLE_FAILED_INIT);
          continue;
        }
        running.emplace(job->easy, job);
      }
      arrived.clear();
      drive(ready);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        if (result == CURLE_OK) noteProtocol(easy, sockets_);
        curl_multi_remove_handle(multi_.get(), easy);
        const auto at = running.find(easy);
        if (at == running.end()) continue;
        Job* job = at->second;
        running.erase(at);
        finish(job, result);
      }
      wait(polled, ready);
    }
  }

  SocketRegistry& sockets_;  // touched on the multiplexer's thread only
  const int wakeRead_;
  const int wakeWrite_;
  // libcurl's wishes, touched on the multiplexer's thread only (and by the multi handle's
  // clean-up, before which the thread has ended).
  std::vector<pollfd> watched_;
  std::optional<Clock::time_point> timer_;
  Clock::time_point lastFullPass_{};
  MultiPtr multi_;  // after what its callbacks touch, so that it goes first
  std::mutex mutex_;
  std::vector<Job*> handedOver_;
  bool stopping_ = false;
  bool waiting_ = false;  // the thread waits, or is about to
  bool woken_ = false;    // a wake-up was sent for the current wait
  std::thread thread_;
};

}  // namespace

struct ConnectionPool::Impl {
  std::size_t concurrentTransfers = 0;
  // Declared before the share and the multiplexer, which close the connections that are still
  // open as they go.
  SocketRegistry sockets;
  SharePtr share;  // made when the first client needs it
  std::mutex startMutex;
  std::unique_ptr<Multiplexer> multiplexer;  // for a pool of many threads, made on first use

  Result<Multiplexer*> transport() {
    std::lock_guard lock(startMutex);
    if (multiplexer) return multiplexer.get();
    auto started = Multiplexer::start(concurrentTransfers, sockets);
    if (!started) return tl::unexpected(started.error());
    multiplexer = std::move(*started);
    return multiplexer.get();
  }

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

ConnectionPool::ConnectionPool(std::size_t concurrentTransfers) : impl_(std::make_unique<Impl>()) {
  impl_->concurrentTransfers = concurrentTransfers;
}
ConnectionPool::~ConnectionPool() = default;

struct Client::Impl {
  std::shared_ptr<TrustStore> trust;
  ClientOptions options;
  // Declared before the handle, so that the handle is gone before the pool it uses may go.
  std::shared_ptr<ConnectionPool> pool;
  SocketRegistry ownSockets;  // of the handle's own connections, without a pool
  EasyPtr easy;  // made on the first request and kept, so that its connections stay open
  Multiplexer* transport = nullptr;  // the pool's, when its transfers run on its own thread
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Result<CURL*> handle() {
    if (easy) return easy.get();
    CURLcode init = initCurlOnce();
    if (init != CURLE_OK) return fail("unable to set up libcurl: " + transportError(init, ""));
    EasyPtr made(curl_easy_init());
    if (!made) return fail("unable to set up libcurl: out of memory");
    if (pool && pool->impl_->concurrentTransfers > 0) {
      auto multiplexer = pool->impl_->transport();
      if (!multiplexer) return tl::unexpected(multiplexer.error());
      transport = *multiplexer;
    } else if (pool) {
      // curl_easy_reset keeps the share: it is set once for the handle's life.
      auto share = pool->impl_->handle();
      if (!share) return tl::unexpected(share.error());
      const CURLcode code = curl_easy_setopt(made.get(), CURLOPT_SHARE, *share);
      if (code != CURLE_OK) return fail("unable to set up libcurl: " + transportError(code, ""));
    }
    easy = std::move(made);
    return easy.get();
  }

  SocketRegistry& sockets() { return pool ? pool->impl_->sockets : ownSockets; }

  Result<X509_STORE*> store() {
    if (!trust) return fail("no trusted certificates configured");
    return trust->x509Store();
  }

  // One sending: the answer, and where it points when it is a redirect.
  struct Answer {
    Response response;
    std::string location;
  };

  Result<Answer> perform(CURL* h, X509_STORE* s, const Request& request, const Hop& hop,
                         long timeoutMs) {
    auto headerList = buildHeaderList(request.headers);
    if (!headerList) return tl::unexpected(headerList.error());

    Exchange exchange;
    Upload upload;
    exchange.replayable = hop.method == "GET" || hop.method == "HEAD";
    exchange.signalsOutlived = request.signalsOutlived;
    exchange.headRequest = hop.method == "HEAD";
    exchange.maxAnswerBytes = options.maxAnswerBytes;
    exchange.silenceLimit = std::chrono::milliseconds(std::max(0L, options.silenceLimitMs));
    Response& response = exchange.response;
    errorBuffer[0] = '\0';
    curl_easy_reset(h);  // options only: the connection cache stays
    Setter set(h);
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_URL, hop.url.c_str());
    // Send the path as the caller built it: an identifier "." or ".." must not be squashed.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_HTTPHEADER, headerList->get());
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
    set(CURLOPT_PREREQFUNCTION, &beforeSending);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&exchange));
    setSecurity(set, options, s);
    setTransport(set, options, timeoutMs, exchange);
    setMethodAndBody(set, request, hop, upload);
    if (transport) {
      // Wait for a connection being opened to a host rather than open another beside it: it
      // may turn out to take this request as one more HTTP/2 stream.
      set(CURLOPT_PIPEWAIT, 1L);
    } else if (pool) {
      set(CURLOPT_MAXCONNECTS, kPooledConnections);
    }
    // The callbacks run where the transfer runs: on the pool's own thread when it has one.
    SocketRegistry& registry = sockets();
    set(CURLOPT_SOCKOPTFUNCTION, &onSocketOpened);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&registry));
    set(CURLOPT_CLOSESOCKETFUNCTION, &onSocketClosing);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&registry));
    if (set.code() != CURLE_OK) return fail(transportError(set.code(), ""));

    // A pool with a thread of its own looks at its connections there (see Multiplexer).
    if (!transport) retireEndedConnections(registry);
    CURLcode code = transport ? transport->perform(h) : curl_easy_perform(h);
    // No handle may keep pointers into this call's locals.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (upload.failure) return tl::unexpected(*upload.failure);
    if (exchange.refusedResend) {
      return fail(transportError(CURLE_GOT_NOTHING, "connection closed without an answer"));
    }
    if (code != CURLE_OK) {
      if (isHttp2HeaderOverflow(code, errorBuffer)) exchange.abandoned = Abandoned::HeadersTooLarge;
      Error broken(abandonedText(exchange, hop).value_or(transportError(code, errorBuffer)));
      // A header block is refused only after its status line has come, whichever protocol
      // noticed.
      broken.answerStarted =
          exchange.finalStatusSeen || exchange.abandoned == Abandoned::HeadersTooLarge;
      return tl::unexpected(std::move(broken));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (!transport) noteProtocol(h, registry);
    Answer answer{std::move(response), {}};
    const char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      answer.location = location;
    }
    return answer;
  }

  std::optional<std::string> abandonedText(const Exchange& exchange, const Hop& hop) const {
    switch (exchange.abandoned) {
      case Abandoned::Interrupted:
        return process::interruptText(exchange.signal);
      case Abandoned::Silent:
        return "no data moved for " + describeDuration(options.silenceLimitMs) + ": " +
               hostOf(hop.url);
      case Abandoned::TooLarge:
        return "answer larger than the limit of " + fs::describeSize(options.maxAnswerBytes);
      case Abandoned::HeadersTooLarge:
        return "answer headers larger than the limit of " + fs::describeSize(kMaxHeaderBytes);
      case Abandoned::No:
        break;
    }
    return std::nullopt;
  }

  // Sends the request and follows its redirects while they stay within its origin. The time
  // limit, when there is one, covers the whole chain.
  Result<Response> exchange(CURL* h, X509_STORE* s, const Request& request) {
    const auto started = Clock::now();
    const auto origin = originOf(request.url);
    Hop hop{request.method, request.url};
    long limitMs = options.timeoutMs;
    if (request.timeLimitMs > 0 && (limitMs <= 0 || request.timeLimitMs < limitMs)) {
      limitMs = request.timeLimitMs;
    }
    for (long followed = 0;; ++followed) {
      if (process::interruptCount() > request.signalsOutlived) {
        return fail(process::interruptText(process::interruptSignal()));
      }
      long timeoutMs = 0;
      if (limitMs > 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        if (spent >= limitMs) {
          return fail(transportError(
              CURLE_OPERATION_TIMEDOUT,
              ("operation timed out after " + std::to_string(spent) + " milliseconds").c_str()));
        }
        timeoutMs = limitMs - static_cast<long>(spent);
      }
      auto answer = perform(h, s, request, hop, timeoutMs);
      if (!answer) return tl::unexpected(answer.error());
      const long status = answer->response.status;
      if (!request.followRedirects || !isRedirect(status) || answer->location.empty() || !origin ||
          originOf(answer->location) != origin) {
        return std::move(answer->response);
      }
      if (followed == kMaxRedirects) {
        return fail(transportError(
            CURLE_TOO_MANY_REDIRECTS,
            ("maximum (" + std::to_string(kMaxRedirects) + ") redirects followed").c_str()));
      }
      hop = redirected(hop, status, std::move(answer->location));
    }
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
  const ClientOptions& options = impl_->options;
  for (int resent = 0;; ++resent) {
    auto answer = impl_->exchange(*h, *s, request);
    if (options.observe) options.observe(answer);
    if (!answer || !options.resendAfter || !options.wait) return answer;
    const auto delay = options.resendAfter(*answer, resent);
    if (!delay) return answer;
    if (!options.wait(*delay)) return fail(process::interruptText(process::interruptSignal()));
  }
}

}  // namespace ov::http
