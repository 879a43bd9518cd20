// Graph's JSON $batch: each call routed as a request of its own, the answers gathered.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/json/reader.h"
#include "platform/text/ascii.h"
#include "sandbox/microsoft/graph_batch.h"
#include "sandbox/microsoft/microsoft_internal.h"

namespace ov::sandbox::microsoft::detail {

Response MicrosoftService::batch(const Request& request) {
  BatchRead read = readBatchRequest(request.body);
  if (read.refusal) {
    return graphError(read.refusal->status, read.refusal->code, read.refusal->message);
  }
  struct Answer {
    const BatchCall* call;
    Response response;
  };
  std::vector<Answer> answers;
  answers.reserve(read.calls.size());
  for (const auto& call : read.calls) {
    Response response;
    const auto q = call.url.find('?');
    const std::string path = "/v1.0" + call.url.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : call.url.substr(q + 1);
    auto segments = pathSegments(path);
    std::string body;
    if (call.body) {
      // A JSON call carries its body as a value; any other as the text of a string.
      body = call.body->isString() &&
                     !text::startsWithFoldAscii(headerValue(call.headers, "Content-Type"),
                                                "application/json")
                 ? call.body->asString()
                 : jsonText(*call.body);
    }
    if (!segments) {
      response = graphError(400, "BadRequest", "The request URL is malformed.");
    } else if (segments->size() >= 2 && (*segments)[1] == "$batch") {
      response = graphError(400, "BadRequest", "A batch request cannot contain another batch.");
    } else {
      response = route(call.method, *segments, query, call.headers, body);
    }
    answers.push_back({&call, std::move(response)});
  }
  if (batchOrder_ == BatchOrder::Reverse) {
    std::reverse(answers.begin(), answers.end());
  } else if (batchOrder_ == BatchOrder::Shuffle) {
    auto random = crypto::secureRandomBytes(answers.size() * 4);
    for (std::size_t i = answers.size(); random && i > 1; --i) {
      const auto* b = reinterpret_cast<const unsigned char*>(random->data()) + (i - 1) * 4;
      const std::uint32_t r = static_cast<std::uint32_t>(b[0]) << 24 |
                              static_cast<std::uint32_t>(b[1]) << 16 |
                              static_cast<std::uint32_t>(b[2]) << 8 | b[3];
      std::swap(answers[i - 1], answers[r % i]);
    }
  }
  // Written by hand to keep Graph's member order: id, status, headers, body.
  std::string out = "{\"responses\":[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Response& r = answers[i].response;
    if (i > 0) out.push_back(',');
    out += "{\"id\":" + jsonString(answers[i].call->id) +
           ",\"status\":" + std::to_string(r.status) + ",\"headers\":{";
    bool first = true;
    for (const auto& [name, value] : r.headers) {
      if (!first) out.push_back(',');
      first = false;
      out += jsonString(name) + ":" + jsonString(value);
    }
    out.push_back('}');
    if (!r.body.empty()) {
      auto parsed = json::parse(r.body);
      out += ",\"body\":" + (parsed ? jsonText(*parsed) : jsonString(r.body));
    }
    out.push_back('}');
  }
  out += "]}";
  Response r = Response::text(200, std::move(out), std::string(kGraphType));
  r.headers.emplace_back("request-id", uuid());
  return r;
}

}  // namespace ov::sandbox::microsoft::detail
