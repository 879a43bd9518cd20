#include "services/gcalendar/event_record.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/reader.h"

namespace ov::services {
namespace {

enum class Kind : std::uint8_t { String, Boolean, Integer, Any, Object, Array, Map };

struct SchemaType {
  Kind kind;
  std::uint16_t ref;  // Object: index into kObjects; Array and Map: element type in kTypes
};
struct SchemaMember {
  std::string_view name;
  std::uint16_t type;
};
struct SchemaObject {
  std::uint16_t first;
  std::uint16_t count;
};

#include "services/gcalendar/event_schema.inc"

using json::Value;

const SchemaMember* findMember(const SchemaObject& object, std::string_view name) {
  const SchemaMember* begin = kMembers + object.first;
  const SchemaMember* end = begin + object.count;
  // Members are sorted by bytes, which is also how std::string_view compares.
  const SchemaMember* it = std::lower_bound(
      begin, end, name, [](const SchemaMember& m, std::string_view n) { return m.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::String:
      return "string";
    case Kind::Boolean:
      return "boolean";
    case Kind::Integer:
      return "integer";
    case Kind::Any:
      return "any";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
    case Kind::Map:
      return "map";
  }
  return "value";
}

tl::unexpected<Error> mismatch(const Value& v, Kind k, const std::string& path) {
  return fail(std::string("cannot decode ") + json::typeName(v.type()) + " into event member \"" +
              path + "\" of type " + kindName(k));
}

bool isInt64(double d) {
  // 2^63 itself is out of range; every double below it that is whole fits.
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
         d < 9223372036854775808.0;
}

Result<Value> normalizeValue(std::uint16_t typeIndex, const Value& v, const std::string& path);

Result<Value> normalizeObject(std::uint16_t objectIndex, const Value& v, const std::string& path) {
  const SchemaObject& schema = kObjects[objectIndex];
  json::Object out;
  for (const auto& [name, member] : v.asObject()) {
    const SchemaMember* spec = findMember(schema, name);
    if (!spec || member.isNull()) continue;
    const std::string memberPath = path.empty() ? name : path + "." + name;
    auto value = normalizeValue(spec->type, member, memberPath);
    if (!value) return value;
    // Empty members are left out; an object that was present stays, even when it is {}.
    const bool empty =
        (value->isString() && value->asString().empty()) || (value->isBool() && !value->asBool()) ||
        (value->isNumber() && value->asNumber() == 0) ||
        (value->isArray() && value->asArray().empty()) ||
        (value->isObject() && value->asObject().empty() && kTypes[spec->type].kind == Kind::Map);
    if (!empty) out.emplace(name, std::move(*value));
  }
  return Value(std::move(out));
}

// A null element of a list or map takes the zero value of a scalar element type and stays
// null for everything else.
Value nullElement(Kind k) {
  switch (k) {
    case Kind::String:
      return Value("");
    case Kind::Boolean:
      return Value(false);
    case Kind::Integer:
      return Value(0);
    default:
      return Value(nullptr);
  }
}

Result<Value> normalizeValue(std::uint16_t typeIndex, const Value& v, const std::string& path) {
  const SchemaType& type = kTypes[typeIndex];
  switch (type.kind) {
    case Kind::String:
      if (!v.isString()) return mismatch(v, type.kind, path);
      return v;
    case Kind::Boolean:
      if (!v.isBool()) return mismatch(v, type.kind, path);
      return v;
    case Kind::Integer:
      if (!v.isNumber()) return mismatch(v, type.kind, path);
      if (!isInt64(v.asNumber())) {
        return fail("cannot decode number that is not a whole 64-bit integer into event member \"" +
                    path + "\"");
      }
      return v;
    case Kind::Any:
      return v;
    case Kind::Object:
      if (!v.isObject()) return mismatch(v, type.kind, path);
      return normalizeObject(type.ref, v, path);
    case Kind::Array: {
      if (!v.isArray()) return mismatch(v, type.kind, path);
      json::Array out;
      out.reserve(v.asArray().size());
      for (const auto& element : v.asArray()) {
        if (element.isNull()) {
          out.push_back(nullElement(kTypes[type.ref].kind));
          continue;
        }
        auto value = normalizeValue(type.ref, element, path + "[]");
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return Value(std::move(out));
    }
    case Kind::Map: {
      if (!v.isObject()) return mismatch(v, type.kind, path);
      json::Object out;
      for (const auto& [key, element] : v.asObject()) {
        if (element.isNull()) {
          out.emplace(key, nullElement(kTypes[type.ref].kind));
          continue;
        }
        auto value = normalizeValue(type.ref, element, path + "{}");
        if (!value) return value;
        out.emplace(key, std::move(*value));
      }
      return Value(std::move(out));
    }
  }
  return mismatch(v, type.kind, path);
}

}  // namespace

Result<json::Value> normalizeEvent(const json::Value& event) {
  if (!event.isObject()) return mismatch(event, Kind::Object, "event");
  return normalizeObject(kEventObject, event, "");
}

Result<json::Value> decodeEvent(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail("cannot decode the event: " + value.error().text);
  return normalizeEvent(*value);
}

}  // namespace ov::services
