// HTTP/1.1 requests read from bytes as they arrive: a pure parser that any split of the input
// drives to the same result, with a limit on every size a client controls. It never reads a
// socket, so it can be fed from a fuzzer as well as from a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "sandbox/core/service.h"

namespace ov::sandbox {

struct ParseLimits {
  std::size_t maxRequestLine = 16 * 1024;
  std::size_t maxHeaderBytes = 64 * 1024;  // all header lines (and trailer lines) together
  std::size_t maxHeaderLines = 100;
  std::size_t maxBody = 64 * 1024 * 1024;
};

class RequestParser {
 public:
  enum class State {
    NeedMore,  // the request is not complete yet
    Complete,  // take() hands it over
    Failed,    // errorStatus() says how to answer; the connection must close
  };

  explicit RequestParser(ParseLimits limits = {});

  // Adds bytes and parses as far as they go. Bytes past a complete request are kept for the
  // next one (pipelining): after take(), feed({}) goes on with them.
  State feed(std::string_view bytes);
  State state() const { return state_; }

  // The head has been read, the body has not, and the client waits for an interim answer
  // before it sends the body ("Expect: 100-continue"). True until the request completes.
  bool wantsContinue() const;
  // The head of the request has been read (the body may still be on its way).
  bool headComplete() const { return phase_ > Phase::Headers; }

  // The complete request (host left empty) and whether the connection may carry another.
  Request take();
  bool keepAlive() const { return keepAlive_; }
  // The request complete and not yet taken was sent as HTTP/1.0.
  bool http10() const { return http10_; }

  // When Failed: 400, 413, 414, 431, 501 or 505, and a short lower-case reason.
  int errorStatus() const { return errorStatus_; }
  const std::string& errorText() const { return errorText_; }
  // Bytes received but not yet part of a request: all that the parser holds besides the request
  // (feed() keeps no byte it has parsed).
  std::size_t buffered() const { return buffer_.size(); }

 private:
  enum class Phase { RequestLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };

  bool step();  // one unit of progress; false when more bytes are needed or parsing stopped
  bool readLine(std::size_t limit, std::string_view& line, bool& tooLong);
  bool fail(int status, std::string text);
  bool parseRequestLine(std::string_view line);
  bool parseHeaderLine(std::string_view line, bool trailer);
  bool finishHead();
  bool parseChunkSize(std::string_view line);
  void complete();

  ParseLimits limits_;
  State state_ = State::NeedMore;
  Phase phase_ = Phase::RequestLine;
  std::string buffer_;
  std::size_t pos_ = 0;  // parsed up to here
  Request request_;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool expectContinue_ = false;
  std::size_t headerBytes_ = 0;
  std::size_t headerLines_ = 0;
  std::uint64_t remaining_ = 0;  // of the body or of the current chunk
  int errorStatus_ = 0;
  std::string errorText_;
};

// A CONNECT request's target (authority form, "host:port").
struct ConnectTarget {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;
};

// Reads "host:port" as RFC 9110 allows it in a CONNECT request.
Result<ConnectTarget> parseAuthority(std::string_view target);
// Reads a whole request line "CONNECT host:port HTTP/1.1" (no line end).
Result<ConnectTarget> parseConnectLine(std::string_view line);

// The reason phrase of a status code ("Not Found"); "Unknown" for codes without one.
std::string_view reasonPhrase(int status);

}  // namespace ov::sandbox
