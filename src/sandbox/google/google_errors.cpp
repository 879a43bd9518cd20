#include "sandbox/google/google_errors.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace ov::sandbox::google {
namespace {

// The canonical status Google's APIs put beside each HTTP code.
std::string_view canonicalStatus(int code) {
  switch (code) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 410:
      return "NOT_FOUND";
    case 412:
      return "FAILED_PRECONDITION";
    case 413:
      return "OUT_OF_RANGE";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 499:
      return "CANCELLED";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      return code >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
  }
}

struct FaultText {
  int code;
  std::string_view message;
  std::string_view reason;
};

constexpr FaultText kFaults[] = {
    {400, "Bad Request", "badRequest"},
    {401, "Invalid Credentials", "authError"},
    {403, "The caller does not have permission", "forbidden"},
    {404, "Not Found", "notFound"},
    {409, "The requested identifier already exists.", "duplicate"},
    {410, "Resource has been deleted", "deleted"},
    {412, "Precondition Failed", "conditionNotMet"},
    {429, "Rate Limit Exceeded", "rateLimitExceeded"},
    {500, "Backend Error", "backendError"},
    {502, "Bad Gateway", "backendError"},
    {503, "The service is currently unavailable.", "backendError"},
    {504, "Deadline exceeded", "backendError"},
};

}  // namespace

std::string apiErrorBody(int code, std::string_view message, std::string_view reason,
                         std::string_view domain, std::string_view status) {
  // Written by hand, in the member order Google's answers use.
  std::string body = "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  json::writeString(body, message);
  body += ",\"errors\":[{\"domain\":";
  json::writeString(body, domain);
  body += ",\"reason\":";
  json::writeString(body, reason);
  body += ",\"message\":";
  json::writeString(body, message);
  body += "}],\"status\":";
  json::writeString(body, status.empty() ? canonicalStatus(code) : status);
  body += "}}";
  return body;
}

Response apiError(int code, std::string_view message, std::string_view reason,
                  std::string_view domain, std::string_view status) {
  return Response::json(code, apiErrorBody(code, message, reason, domain, status));
}

Response calendarForm(Response r) {
  if (r.status < 400) return r;
  auto parsed = json::parse(r.body);
  const json::Value* error = parsed ? parsed->find("error") : nullptr;
  const json::Value* code = error ? error->find("code") : nullptr;
  const json::Value* message = error ? error->find("message") : nullptr;
  const json::Value* errors = error ? error->find("errors") : nullptr;
  if (!code || !code->isNumber() || !message || !message->isString() || !errors ||
      !errors->isArray()) {
    return r;
  }
  std::string body = "{\n \"error\": {\n  \"errors\": [";
  bool first = true;
  for (const auto& detail : errors->asArray()) {
    if (!detail.isObject()) continue;
    body += first ? "\n   {" : ",\n   {";
    first = false;
    bool firstMember = true;
    for (const auto* name : {"domain", "reason", "message"}) {
      const json::Value* v = detail.find(name);
      if (!v || !v->isString()) continue;
      body += firstMember ? "\n    \"" : ",\n    \"";
      firstMember = false;
      body += name;
      body += "\": ";
      json::writeString(body, v->asString());
    }
    body += "\n   }";
  }
  body += "\n  ],\n  \"code\": " + std::to_string(static_cast<int>(code->asNumber())) +
          ",\n  \"message\": ";
  json::writeString(body, message->asString());
  body += "\n }\n}";
  r.body = std::move(body);
  return r;
}

Response apiFault(int code) {
  for (const auto& f : kFaults) {
    if (f.code == code) return apiError(code, f.message, f.reason);
  }
  return apiError(code, code >= 500 ? "Backend Error" : "Request failed",
                  code >= 500 ? "backendError" : "failedPrecondition");
}

Response tokenError(int code, std::string_view error, std::string_view description) {
  std::string body = "{\"error\":";
  json::writeString(body, error);
  body += ",\"error_description\":";
  json::writeString(body, description);
  body += "}";
  return Response::json(code, std::move(body));
}

Response tokenFault(int code) {
  if (code >= 500) return Response::json(code, "{\"error\":\"internal_failure\"}");
  if (code == 429) return tokenError(code, "rate_limit_exceeded", "Rate Limit Exceeded");
  return tokenError(code, "invalid_request", "Bad Request");
}

}  // namespace ov::sandbox::google
