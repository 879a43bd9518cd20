#include "sandbox/core/http_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ov::sandbox {
namespace {

using State = RequestParser::State;
using namespace std::string_literals;

// Feeds `input` in pieces of the given sizes (the last piece takes the rest) and returns the
// requests completed, stopping at the first failure.
struct Outcome {
  std::vector<Request> requests;
  std::vector<bool> keepAlive;
  int errorStatus = 0;
};

Outcome feedInPieces(const std::string& input, const std::vector<std::size_t>& cuts,
                     ParseLimits limits = {}) {
  RequestParser parser(limits);
  Outcome out;
  std::size_t pos = 0;
  std::size_t cut = 0;
  auto drain = [&](State s) {
    while (s == State::Complete) {
      out.keepAlive.push_back(parser.keepAlive());
      out.requests.push_back(parser.take());
      s = parser.feed({});
    }
    if (s == State::Failed) out.errorStatus = parser.errorStatus();
    return s;
  };
  while (pos < input.size()) {
    std::size_t n =
        cut < cuts.size() ? std::min(cuts[cut++], input.size() - pos) : input.size() - pos;
    if (drain(parser.feed(std::string_view(input).substr(pos, n))) == State::Failed) break;
    pos += n;
  }
  return out;
}

// The same input whole, byte by byte, and in random splits must give the same result.
std::vector<std::vector<std::size_t>> splits(std::size_t size) {
  std::vector<std::vector<std::size_t>> out = {{}, std::vector<std::size_t>(size, 1)};
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t total = 0; total < size;) {
      std::size_t n = 1 + random() % 17;
      cuts.push_back(n);
      total += n;
    }
    out.push_back(cuts);
  }
  return out;
}

struct GoodCase {
  const char* name;
  std::string input;
  std::string method, target, path, query, body;
  std::size_t headerCount;
  bool keepAlive;
};

TEST(RequestParser, ReadsGoodRequestsInAnySplit) {
  const std::vector<GoodCase> cases = {
      {"get", "GET /v1.0/me?$select=id HTTP/1.1\r\nHost: graph.microsoft.com\r\n\r\n", "GET",
       "/v1.0/me?$select=id", "/v1.0/me", "$select=id", "", 1, true},
      {"content length", "POST /token HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab=cd",
       "POST", "/token", "/token", "", "ab=cd", 2, true},
      {"chunked with extension and trailer",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       "POST", "/c", "/c", "", "Wikipedia", 1, true},
      {"upper-case chunk size",
       "PUT /u HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", "PUT",
       "/u", "/u", "", "0123456789", 1, true},
      {"connection close", "DELETE /e/1 HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
       "DELETE", "/e/1", "/e/1", "", "", 1, false},
      {"http/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", "", 0, false},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "/",
       "", "", 1, true},
      {"bare line feeds and spaces around values", "GET /a HTTP/1.1\nA:  b \t\n\n", "GET", "/a",
       "/a", "", "", 1, true},
      {"leading empty line", "\r\nGET /a HTTP/1.1\r\n\r\n", "GET", "/a", "/a", "", "", 0, true},
      {"connect",
       "CONNECT graph.microsoft.com:443 HTTP/1.1\r\nHost: graph.microsoft.com:443\r\n\r\n",
       "CONNECT", "graph.microsoft.com:443", "graph.microsoft.com:443", "", "", 1, true},
      {"repeated equal content-length",
       "POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "POST", "/x", "/x",
       "", "ok", 2, true},
  };
  for (const auto& c : cases) {
    for (const auto& cuts : splits(c.input.size())) {
      auto out = feedInPieces(c.input, cuts);
      ASSERT_EQ(out.errorStatus, 0) << c.name;
      ASSERT_EQ(out.requests.size(), 1u) << c.name;
      const auto& r = out.requests[0];
      EXPECT_EQ(r.method, c.method) << c.name;
      EXPECT_EQ(r.target, c.target) << c.name;
      EXPECT_EQ(r.path, c.path) << c.name;
      EXPECT_EQ(r.query, c.query) << c.name;
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.headers.size(), c.headerCount) << c.name;
      EXPECT_EQ(out.keepAlive[0], c.keepAlive) << c.name;
    }
  }
}

TEST(RequestParser, KeepsHeadersInOrderAsSent) {
  RequestParser parser;
  ASSERT_EQ(parser.feed("GET / HTTP/1.1\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\n\r\n"), State::Complete);
  auto r = parser.take();
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("X-B", "2")));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>("x-a", "1")));
  EXPECT_EQ(r.header("X-A"), "1");
}

TEST(RequestParser, PipelinedRequestsComeOutOneByOne) {
  const std::string input =
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\none"
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n";
  for (const auto& cuts : splits(input.size())) {
    auto out = feedInPieces(input, cuts);
    ASSERT_EQ(out.requests.size(), 3u);
    EXPECT_EQ(out.requests[0].body, "one");
    EXPECT_EQ(out.requests[1].path, "/b");
    EXPECT_EQ(out.requests[1].body, "two");
    EXPECT_EQ(out.requests[2].path, "/c");
    EXPECT_EQ(out.keepAlive, (std::vector<bool>{true, true, false}));
  }
}

TEST(RequestParser, HoldsOnlyWhatItHasNotParsed) {
  // Every write breaks off inside a chunk-size line with long extensions around one body byte:
  // 16 KiB of body would otherwise hold some 64 MiB of framing.
  RequestParser parser;
  ASSERT_EQ(parser.feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1"),
            RequestParser::State::NeedMore);
  const std::string extensions = ";" + std::string(4000, 'a');
  std::size_t most = 0;
  for (int i = 0; i < 16384; ++i) {
    ASSERT_EQ(parser.feed(extensions + "\r\nX\r\n1"), RequestParser::State::NeedMore);
    most = std::max(most, parser.buffered());
  }
  EXPECT_LE(most, 8u);
  ASSERT_EQ(parser.feed("\r\nX\r\n0\r\n\r\n"), RequestParser::State::Complete);
  EXPECT_EQ(parser.take().body.size(), 16385u);
}

TEST(RequestParser, AsksForTheBodyOnlyWhenTheClientExpectsContinue) {
  RequestParser parser;
  EXPECT_EQ(parser.feed("POST /big HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"),
            State::NeedMore);
  EXPECT_FALSE(parser.wantsContinue());  // the head is not complete yet
  EXPECT_EQ(parser.feed("\r\n"), State::NeedMore);
  EXPECT_TRUE(parser.wantsContinue());
  EXPECT_EQ(parser.feed("da"), State::NeedMore);
  EXPECT_EQ(parser.feed("ta"), State::Complete);
  EXPECT_FALSE(parser.wantsContinue());
  EXPECT_EQ(parser.take().body, "data");

  RequestParser plain;
  EXPECT_EQ(plain.feed("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n"), State::NeedMore);
  EXPECT_FALSE(plain.wantsContinue());
}

TEST(RequestParser, RefusesWhatExceedsItsLimits) {
  ParseLimits small;
  small.maxRequestLine = 64;
  small.maxHeaderBytes = 256;
  small.maxHeaderLines = 4;
  small.maxBody = 100;
  struct Case {
    const char* name;
    std::string input;
    int status;
  };
  const std::vector<Case> cases = {
      {"request line", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"request line without its end", "GET /" + std::string(100, 'a'), 414},
      {"header bytes", "GET / HTTP/1.1\r\nX: " + std::string(300, 'v') + "\r\n\r\n", 431},
      {"header bytes without an end", "GET / HTTP/1.1\r\nX: " + std::string(300, 'v'), 431},
      {"header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n\r\n", 431},
      {"content length", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"huge content length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999\r\n\r\n", 413},
      {"chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n", 413},
      {"chunks together",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'x') +
           "\r\n33\r\n",
       413},
      {"trailers",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(300, 't') +
           "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    for (const auto& cuts : splits(c.input.size())) {
      auto out = feedInPieces(c.input, cuts, small);
      EXPECT_EQ(out.errorStatus, c.status) << c.name;
      EXPECT_TRUE(out.requests.empty()) << c.name;
    }
  }
  // The default limits are the sandbox's: a 16 KiB request line and 100 header lines pass.
  RequestParser defaults;
  std::string head = "GET /" + std::string(16 * 1024 - 15, 'a') + " HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(defaults.feed(head + "\r\n"), State::Complete);
}

TEST(RequestParser, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    std::string input;
    int status;
  };
  const std::vector<Case> cases = {
      {"no version", "GET /\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"extra word", "GET / HTTP/1.1 x\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"control byte in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400},
      {"lower-case version", "GET / http/1.1\r\n\r\n", 400},
      {"http/2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nName : v\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", 400},
      {"nul in value", "GET / HTTP/1.1\r\nA: x\0y\r\n\r\n"s, 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"length with sign", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its end",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", 400},
      {"chunk size overflow",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 400},
      {"other expectation", "POST / HTTP/1.1\r\nExpect: something\r\n\r\n", 417},
      {"many empty lines", std::string(40, '\n') + "GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    for (const auto& cuts : splits(c.input.size())) {
      auto out = feedInPieces(c.input, cuts);
      EXPECT_EQ(out.errorStatus, c.status) << c.name;
      EXPECT_TRUE(out.requests.empty()) << c.name;
    }
  }
  RequestParser parser;
  ASSERT_EQ(parser.feed("BAD\r\n\r\n"), State::Failed);
  EXPECT_FALSE(parser.keepAlive());
  EXPECT_FALSE(parser.errorText().empty());
  // Once failed, it stays failed.
  EXPECT_EQ(parser.feed("GET / HTTP/1.1\r\n\r\n"), State::Failed);
}

TEST(ConnectLine, ReadsHostAndPort) {
  struct Case {
    const char* line;
    const char* host;
    int port;
  };
  const std::vector<Case> good = {
      {"CONNECT graph.microsoft.com:443 HTTP/1.1", "graph.microsoft.com", 443},
      {"CONNECT OAuth2.GoogleAPIs.com:443 HTTP/1.1", "oauth2.googleapis.com", 443},
      {"CONNECT api.openai.com:80 HTTP/1.0", "api.openai.com", 80},
      {"CONNECT 127.0.0.1:65535 HTTP/1.1", "127.0.0.1", 65535},
      {"CONNECT [::1]:443 HTTP/1.1", "[::1]", 443},
  };
  for (const auto& c : good) {
    auto target = parseConnectLine(c.line);
    ASSERT_TRUE(target) << c.line << ": " << target.error().text;
    EXPECT_EQ(target->host, c.host) << c.line;
    EXPECT_EQ(target->port, c.port) << c.line;
  }
  const std::vector<std::string> bad = {
      "CONNECT graph.microsoft.com HTTP/1.1",        // no port
      "CONNECT graph.microsoft.com: HTTP/1.1",       // empty port
      "CONNECT graph.microsoft.com:0 HTTP/1.1",      // port zero
      "CONNECT graph.microsoft.com:65536 HTTP/1.1",  // too large
      "CONNECT graph.microsoft.com:0443x HTTP/1.1",  // not a number
      "CONNECT graph.microsoft.com:4430000 HTTP/1.1",
      "CONNECT :443 HTTP/1.1",
      "CONNECT user@graph.microsoft.com:443 HTTP/1.1",
      "CONNECT graph.microsoft.com:443/x HTTP/1.1",
      "CONNECT [::1 HTTP/1.1",
      "CONNECT [zz]:443 HTTP/1.1",
      "CONNECT graph.microsoft.com:443",  // no version
      "GET graph.microsoft.com:443 HTTP/1.1",
      "CONNECT a b HTTP/1.1",
      "",
  };
  for (const auto& line : bad) EXPECT_FALSE(parseConnectLine(line)) << line;
  EXPECT_FALSE(parseAuthority(std::string(300, 'a') + ":443"));
}

TEST(ReasonPhrase, NamesTheStatusesServicesUse) {
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
  EXPECT_EQ(reasonPhrase(599), "Unknown");
}

}  // namespace
}  // namespace ov::sandbox
