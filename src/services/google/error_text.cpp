/*
 * Turns a failed Google API answer into readable text, preferring the service's own message and
 * first reason and otherwise quoting the body after the status code.
 */
#include "services/google/error_text.h"

#include <utility>

#include "platform/json/reader.h"
#include "platform/result.h"

namespace ov::services {

std::string googleApiErrorText(long status, std::string body) {
  const std::string code = std::to_string(status);
  auto parsed = json::parse(body);
  const json::Value* error = parsed ? parsed->find("error") : nullptr;
  if (error && error->isObject()) {
    std::string text = "googleapi: Error " + code + ":";
    if (const json::Value* m = error->find("message"); m && m->isString()) {
      text += " " + m->asString();
    }
    // The first detail's reason names the fault in a word ("notFound", "forbidden").
    const json::Value* errors = error->find("errors");
    // An absent or empty list just leaves the reason off.
    if (errors && errors->isArray() && !errors->asArray().empty()) {
      const json::Value* reason = errors->asArray().front().find("reason");
      if (reason && reason->isString() && !reason->asString().empty()) {
        text += ", " + reason->asString();
      }
    }
    return text;
  }
  // Reached when the body is not JSON or its "error" is not an object, for example a plain string.
  return prefixed("googleapi: got HTTP response code " + code + " with body: ", std::move(body));
}

}  // namespace ov::services
