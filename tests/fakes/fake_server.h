// An in-process HTTPS server on 127.0.0.1 (ephemeral port) that stands in for a remote
// service in tests. It records every request it sees and can be told to misbehave.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ov::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;

  // First header value whose name matches case-insensitively; empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// How the server treats one request instead of answering normally.
enum class Misbehaviour {
  None,
  ResetConnection,  // close the socket without any answer
  // End the connection in good order without any answer: TLS close_notify, then close.
  CloseWithoutAnswer,
  TruncatedBody,  // announce a Content-Length larger than the body sent, then close
  Stall,          // send nothing for `stallMs` milliseconds (bounded), then close
  Garbage,        // answer with bytes that are not HTTP
  // Send the status line and headers of a 200 whose body never comes: nothing more for
  // `stallMs` milliseconds (bounded), then close.
  StallAfterHeaders,
  // A 200 with a chunked body that never ends: chunks until the client leaves, the server stops
  // or 1 GiB has gone out.
  EndlessBody,
  // A 200 whose body of `stallMs / 100` bytes arrives one byte every 100 ms: slow, never silent.
  TrickleBody,
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Paths of the checked-in TLS material (tests/fixtures/tls).
std::string testCaFile();  // the CA that signs the servers' certificates; add to the trust store

enum class Certificate {
  Good,       // for 127.0.0.1 and localhost, signed by the test CA
  WrongHost,  // signed by the test CA for another host name only
  Untrusted,  // for 127.0.0.1 and localhost, signed by a CA nobody trusts
};

// What the server offers in the TLS handshake. By default TLS 1.2 and 1.3 with OpenSSL's default
// suites; a test that needs a server of narrower means restricts it to TLS 1.2 and a cipher list.
struct ServerTls {
  bool tls12Only = false;
  std::string tls12Ciphers;  // OpenSSL cipher-list syntax; empty = library default
};

class FakeServer {
 public:
  explicit FakeServer(Certificate cert = Certificate::Good, ServerTls tls = {});
  ~FakeServer();  // stops the server and joins its thread
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Routes: the handler for requests whose method and path match exactly. Unrouted requests
  // get 404 with an empty body. Set routes before the first request.
  void on(const std::string& method, const std::string& path, Handler handler);
  // A handler for every request (takes precedence over routes when set).
  void onAny(Handler handler);

  // Applies to every request from now on (until misbehave(Misbehaviour::None)). The request is
  // still recorded before the server misbehaves.
  void misbehave(Misbehaviour m, long stallMs = 0);

  // From now on a kept connection that waits longer than `ms` for its next request is ended
  // the way servers and front ends end idle connections: TLS close_notify, then close, with
  // nothing the client notices unless it looks at the connection before writing on it. 0 keeps
  // connections until the client leaves (the default).
  void closeIdleConnections(long ms);

  int port() const;
  std::string baseUrl() const;  // "https://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;  // copy of everything seen so far
  std::size_t connectionCount() const;            // TCP connections accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::fakes
