// HTTPS client on libcurl. One Client per purpose, reused for all its requests in a run so that
// a host costs one TLS handshake. Headers and bodies are never logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http/trust.h"
#include "platform/result.h"

namespace ov::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order, exactly as given
  std::string body;
  // A request that carries a credential (a token exchange) follows no redirect: libcurl would
  // send its body on to whatever host a 307/308 names. The redirect answer is then returned as
  // it is, like any other status.
  bool followRedirects = true;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
};

struct ClientOptions {
  // HTTP/1.1 only, proxies from the environment ignored, and (when set) a fixed TLS 1.2
  // cipher list: the settings of the product's own MCP endpoint.
  bool http11Only = false;
  bool noProxy = false;
  std::string tls12Ciphers;  // OpenSSL cipher-list syntax; empty = library default
  long timeoutMs = 0;        // whole exchange; 0 = no limit

  static ClientOptions standard() { return {}; }
  // The MCP profile: HTTP/1.1, TLS 1.2+ with five named suites, no proxy, a time limit.
  static ClientOptions mcp(long timeoutMs);
};

class Client {
 public:
  Client(std::shared_ptr<TrustStore> trust, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads the whole answer. Any status is a successful exchange; only a
  // transport failure (connect, TLS, time limit, broken body) is an error, whose text is
  // libcurl's lower-case description.
  Result<Response> send(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::http
