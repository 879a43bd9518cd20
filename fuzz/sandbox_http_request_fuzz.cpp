// The sandbox's HTTP request parser: any bytes, cut into pieces anywhere, give the same requests
// (or the same refusal) as the bytes fed whole, and never more body than the limit allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/core/http_parser.h"

namespace {

using ov::sandbox::ParseLimits;
using ov::sandbox::Request;
using ov::sandbox::RequestParser;
using State = RequestParser::State;

struct Seen {
  std::vector<std::string> requests;  // method, target, headers and body, flattened
  int errorStatus = 0;
  bool operator==(const Seen&) const = default;
};

std::string flatten(const Request& r, bool keepAlive) {
  std::string out = r.method + '\n' + r.target + '\n' + r.path + '\n' + r.query + '\n';
  for (const auto& [name, value] : r.headers) out += name + ':' + value + '\n';
  out += keepAlive ? "keep\n" : "close\n";
  out += r.body;
  return out;
}

Seen run(std::string_view input, const std::vector<std::size_t>& cuts, const ParseLimits& limits) {
  RequestParser parser(limits);
  Seen seen;
  std::size_t pos = 0;
  std::size_t next = 0;
  for (;;) {
    std::size_t n =
        next < cuts.size() ? std::min(cuts[next++], input.size() - pos) : input.size() - pos;
    State s = parser.feed(input.substr(pos, n));
    pos += n;
    while (s == State::Complete) {
      if (parser.wantsContinue()) std::abort();
      bool keep = parser.keepAlive();
      Request r = parser.take();
      if (r.body.size() > limits.maxBody) std::abort();
      seen.requests.push_back(flatten(r, keep));
      s = parser.feed({});
    }
    if (s == State::Failed) {
      seen.errorStatus = parser.errorStatus();
      if (parser.errorText().empty()) std::abort();
      break;
    }
    if (pos >= input.size()) break;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first bytes choose the cuts; the rest is what a client sent.
  const std::size_t cutCount = data[0] % 16;
  if (size < 1 + cutCount) return 0;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cutCount; ++i) cuts.push_back(1 + data[1 + i] % 64);
  std::string_view input(reinterpret_cast<const char*>(data) + 1 + cutCount, size - 1 - cutCount);
  ParseLimits limits;
  limits.maxRequestLine = 256;
  limits.maxHeaderBytes = 1024;
  limits.maxHeaderLines = 16;
  limits.maxBody = 4096;
  Seen whole = run(input, {}, limits);
  Seen pieces = run(input, cuts, limits);
  std::vector<std::size_t> bytes(input.size(), 1);
  Seen byByte = run(input, bytes, limits);
  if (!(whole == pieces) || !(whole == byByte)) std::abort();
  return 0;
}
