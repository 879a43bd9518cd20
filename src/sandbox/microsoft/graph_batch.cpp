#include "sandbox/microsoft/graph_batch.h"

#include <set>
#include <utility>

#include "platform/json/reader.h"

namespace ov::sandbox::microsoft {
namespace {

constexpr std::string_view kBadRequest = "BadRequest";
constexpr std::string_view kInvalidPayload = "Invalid batch payload format.";
constexpr std::string_view kTooMany = "Number of batch requests exceeds the limit of 20.";
constexpr std::string_view kNoRequests = "Batch request must contain at least one request.";
constexpr std::string_view kTooLarge = "The batch request body is larger than 4 MB.";
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

BatchRead refused(std::string message, int status = 400, std::string_view code = kBadRequest) {
  BatchRead read;
  read.refusal = BatchRefusal{status, std::string(code), std::move(message)};
  return read;
}

// A message that names a call quotes its id only when it is short printable ASCII.
std::string named(std::string_view id) {
  for (unsigned char c : id) {
    if (c < 0x20 || c > 0x7e) return "(unprintable)";
  }
  return std::string(id);
}

// One call, or the message that refuses the batch.
std::optional<std::string> readCall(const json::Value& element, BatchCall& call) {
  if (!element.isObject()) return std::string(kInvalidPayload);
  const json::Value* id = element.find("id");
  if (id == nullptr || !id->isString() || id->asString().empty() ||
      id->asString().size() > kMaxBatchIdBytes) {
    return std::string("Invalid request: each request must have a non-empty string id.");
  }
  call.id = id->asString();
  const json::Value* method = element.find("method");
  if (method == nullptr || !method->isString()) {
    return "Invalid request: request id " + named(call.id) + " has no method.";
  }
  call.method = method->asString();
  for (char& c : call.method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  bool known = false;
  for (const auto m : kMethods) known = known || call.method == m;
  if (!known) return "Invalid request: request id " + named(call.id) + " has an unknown method.";

  const json::Value* url = element.find("url");
  if (url == nullptr || !url->isString() || url->asString().empty() ||
      url->asString().size() > kMaxBatchUrlBytes) {
    return "Invalid request: request id " + named(call.id) + " has no url.";
  }
  const std::string& given = url->asString();
  // Relative to the version root; an absolute address is not Graph's to follow.
  if (given.find("://") != std::string::npos || given.rfind("//", 0) == 0) {
    return "Invalid request: the url of request id " + named(call.id) + " must be relative.";
  }
  for (unsigned char c : given) {
    if (c <= 0x20 || c == 0x7f) {
      return "Invalid request: the url of request id " + named(call.id) + " is not valid.";
    }
  }
  call.url = given.front() == '/' ? given : "/" + given;

  if (const json::Value* headers = element.find("headers"); headers && !headers->isNull()) {
    if (!headers->isObject()) return std::string(kInvalidPayload);
    for (const auto& [name, value] : headers->asObject()) {
      if (!value.isString() || name.empty()) return std::string(kInvalidPayload);
      for (unsigned char c : name + value.asString()) {
        if (c == '\r' || c == '\n' || c == 0) return std::string(kInvalidPayload);
      }
      call.headers.emplace_back(name, value.asString());
    }
  }
  if (const json::Value* body = element.find("body"); body && !body->isNull()) {
    if (!hasHeader(call.headers, "Content-Type")) {
      return "Write request id : " + named(call.id) + " does not contain Content-Type header.";
    }
    call.body = *body;
  }
  if (const json::Value* depends = element.find("dependsOn"); depends && !depends->isNull()) {
    if (!depends->isArray()) return std::string(kInvalidPayload);
    for (const auto& d : depends->asArray()) {
      if (!d.isString()) return std::string(kInvalidPayload);
    }
  }
  return std::nullopt;
}

}  // namespace

BatchRead readBatchRequest(std::string_view body) {
  if (body.size() > kMaxBatchBodyBytes) {
    return refused(std::string(kTooLarge), 413, "RequestEntityTooLarge");
  }
  auto parsed = json::parse(body);
  if (!parsed || !parsed->isObject()) return refused(std::string(kInvalidPayload));
  const json::Value* requests = parsed->find("requests");
  if (requests == nullptr || !requests->isArray()) return refused(std::string(kInvalidPayload));
  const json::Array& list = requests->asArray();
  if (list.empty()) return refused(std::string(kNoRequests));
  if (list.size() > kBatchLimit) return refused(std::string(kTooMany));

  BatchRead read;
  std::set<std::string> ids;
  for (const auto& element : list) {
    BatchCall call;
    if (auto refusal = readCall(element, call)) return refused(std::move(*refusal));
    if (!ids.insert(call.id).second) {
      return refused("Batch request Ids must be unique: " + named(call.id) + " is repeated.");
    }
    read.calls.push_back(std::move(call));
  }
  // A dependency must name another call of the same batch.
  for (const auto& element : list) {
    const json::Value* depends = element.find("dependsOn");
    if (depends == nullptr || !depends->isArray()) continue;
    for (const auto& d : depends->asArray()) {
      if (ids.count(d.asString()) == 0 || d.asString() == element.find("id")->asString()) {
        return refused("Invalid dependsOn: " + named(d.asString()) +
                       " does not name another request of the batch.");
      }
    }
  }
  return read;
}

}  // namespace ov::sandbox::microsoft
