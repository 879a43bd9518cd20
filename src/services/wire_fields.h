// Typed reading of the members of an answer that a peer sent, for every integration. A member
// that is absent or null reads as its empty value; a member of another JSON type makes the whole
// answer undecodable, and the error names where it was.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::services::wire {

inline Error typeError(std::string_view where, const json::Value& v, std::string_view wanted) {
  return Error(std::string(where) + " is " + (v.isArray() || v.isObject() ? "an " : "a ") +
               json::typeName(v.type()) + ", not " + std::string(wanted));
}

// True when `v` is absent or null.
inline bool isEmpty(const json::Value* v) {
  return v == nullptr || v->isNull();
}

inline Result<std::string> stringAt(const json::Value* v, std::string_view where) {
  if (isEmpty(v)) return std::string();
  if (!v->isString()) return tl::unexpected(typeError(where, *v, "a string"));
  return v->asString();
}

inline Result<bool> boolAt(const json::Value* v, std::string_view where) {
  if (isEmpty(v)) return false;
  if (!v->isBool()) return tl::unexpected(typeError(where, *v, "a boolean"));
  return v->asBool();
}

// The object, or nullptr when the member is absent or null.
inline Result<const json::Object*> objectAt(const json::Value* v, std::string_view where) {
  if (isEmpty(v)) return static_cast<const json::Object*>(nullptr);
  if (!v->isObject()) return tl::unexpected(typeError(where, *v, "an object"));
  return &v->asObject();
}

// The array, or nullptr when the member is absent or null.
inline Result<const json::Array*> arrayAt(const json::Value* v, std::string_view where) {
  if (isEmpty(v)) return static_cast<const json::Array*>(nullptr);
  if (!v->isArray()) return tl::unexpected(typeError(where, *v, "an array"));
  return &v->asArray();
}

}  // namespace ov::services::wire
