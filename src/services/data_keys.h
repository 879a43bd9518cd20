// Reading the keys of an action's data map. Keys are matched exactly, and an optional key whose
// value has the wrong JSON type counts as absent.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace ov::services {

// The member's value, or nullptr when the key is absent.
inline const json::Value* dataKey(const json::Object& data, std::string_view key) {
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &it->second;
}

// The key's text when its value is a JSON string, else "" (absent, null or another type).
inline std::string_view stringKey(const json::Object& data, std::string_view key) {
  const json::Value* v = dataKey(data, key);
  return v && v->isString() ? std::string_view(v->asString()) : std::string_view();
}

// The key's text when its value is a JSON string, the empty one included; nullptr otherwise. For
// keys where an empty string and an absent key mean different things.
inline const std::string* stringKeyIfString(const json::Object& data, std::string_view key) {
  const json::Value* v = dataKey(data, key);
  return v && v->isString() ? &v->asString() : nullptr;
}

}  // namespace ov::services
