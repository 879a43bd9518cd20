// HTTPS client on libcurl. One Client per purpose, reused for all its requests in a run so that
// a host costs one TLS handshake. Headers and bodies are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/trust.h"
#include "platform/result.h"

namespace ov::http {

struct Header {
  std::string name;
  std::string value;
};

// Gives the next bytes of a streamed body into `buffer` (at most `capacity`) and returns how
// many it gave; 0 only once the body is complete. An error ends the exchange with its text.
using BodyReader = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

// A request body made while it is sent, for a body too large to hold whole beside what it is
// made from. Its exact size is known up front and goes out as Content-Length (never chunked);
// the reader is asked for at most that many bytes, and a reader that ends sooner fails the
// exchange. `open` starts the body at its first byte; it is called once per sending of the body,
// which is more than once when libcurl must send it again from the start (a 307 or 308 redirect
// that keeps the method), so each call must start over.
struct BodySource {
  std::uint64_t size = 0;
  std::function<Result<BodyReader>()> open;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order, exactly as given
  std::string body;
  // Replaces `body` when set (then `body` must be empty); for POST, PUT and PATCH only.
  std::optional<BodySource> bodySource;
  // Redirects are followed only within the request's own origin (scheme, host and port): a
  // redirect elsewhere is returned as the answer, like any other status, so no header or body
  // of the request reaches a host it was not meant for. A request that carries a credential (a
  // token exchange) follows none at all.
  bool followRedirects = true;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
};

// The largest answer body a client takes in. A longer one is refused while it arrives, so an
// endless answer cannot grow the run.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// The largest header block of an answer, its status line included. libcurl takes in no larger
// one over HTTP/2; over HTTP/1.1 the same limit is applied here, so both fail alike ("answer
// headers larger than the limit of 128 KiB").
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{128} << 10;

// The longest a transfer may go without a byte moving either way before it is abandoned.
inline constexpr long kSilenceLimitMs = 120'000;

// How a client speaks; the defaults are those of an ordinary HTTPS client (HTTP/2 where the
// server offers it, TLS 1.2 or newer with the library's suites, the environment's proxy, no
// time limit). A caller with narrower needs picks its own profile from these.
struct ClientOptions {
  bool http11Only = false;
  bool noProxy = false;      // ignore every proxy setting of the environment
  std::string tls12Ciphers;  // OpenSSL cipher-list syntax for TLS 1.2; empty = library default
  long timeoutMs = 0;        // whole exchange, connect to last body byte; 0 = no limit
  // A transfer in which no byte moves in either direction for this long fails ("no data moved
  // for 120 s: host"); a slow transfer that keeps moving is never cut. 0 = no limit.
  long silenceLimitMs = kSilenceLimitMs;
  // An answer body past this size fails the exchange ("answer larger than the limit of 64 MiB").
  std::size_t maxAnswerBytes = kMaxAnswerBytes;
  // Told of every answer a send() got, and of the transport failure it ended in.
  std::function<void(const Result<Response>&)> observe;
  // Asked after each answer with the number of times the request was sent again so far: the
  // milliseconds to wait before sending it once more, or none when the answer stands.
  std::function<std::optional<long>(const Response&, int resent)> resendAfter;
  // Waits that long before a resend; false when a stop signal cut the wait short (the send then
  // fails as an interrupted transfer does).
  std::function<bool(long ms)> wait;
};

// 2xx: what every caller here counts as a successful answer.
constexpr bool isSuccess(long status) {
  return status >= 200 && status <= 299;
}

// Connections, TLS sessions and name look-ups that outlive the clients using them: a client made
// with a pool finds the connections that earlier clients of the same pool left open, so a process
// that serves many commands pays one handshake per host instead of one per command. Connections
// of different settings (trust, TLS profile, proxy) are never mixed up.
//
// A pool made for one thread (`concurrentTransfers` 0) keeps the connections while its clients
// take turns. A pool made for `concurrentTransfers` > 0 serves clients on many threads at once:
// their transfers are carried out together by one thread of the pool, which opens at most that
// many connections per host and, where a server speaks HTTP/2, sends the requests to one host as
// streams of one connection. A client's send() then waits for its own transfer only.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t concurrentTransfers = 0);
  ~ConnectionPool();  // closes what is still open
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

 private:
  friend class Client;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // Without a pool the client's connections end with it.
  Client(std::shared_ptr<TrustStore> trust, ClientOptions options,
         std::shared_ptr<ConnectionPool> pool = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads the whole answer. Any status is a successful exchange; only a
  // transport failure (connect, TLS, time limit, silence, broken or oversized body) is an error,
  // whose text is libcurl's lower-case description or one of the texts above. A signal that
  // asks the run to end (platform/process/interrupt.h) fails the request before anything is
  // sent, or abandons it in flight, with "interrupted by SIGTERM" (or the signal's name). A
  // failure after the answer's status line arrived has `answerStarted` set.
  Result<Response> send(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::http
