#include "services/gcalendar/event_record.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

constexpr std::string_view kUndecodableEvent = "cannot decode the event: ";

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

// Where a member stands ("attendees[].email"), as a chain from the member up to the event, spelt
// out only for an error: a decode that succeeds builds no path text at all.
struct PathStep {
  const PathStep* parent;
  std::string_view name;  // a member name, or "[]" / "{}" for an element
  bool element;
};

std::string pathText(const PathStep* step) {
  if (step == nullptr) return {};
  std::string parent = pathText(step->parent);
  if (!step->element && !parent.empty()) parent += '.';
  parent += step->name;
  return parent;
}

tl::unexpected<Error> mismatch(const Value& v, Kind k, const std::string& path) {
  return fail(std::string("cannot decode ") + json::typeName(v.type()) + " into event member \"" +
              path + "\" of type " + kindName(k));
}

tl::unexpected<Error> mismatch(const Value& v, Kind k, const PathStep* path) {
  return mismatch(v, k, pathText(path));
}

bool isInt64(double d) {
  // 2^63 itself is out of range; every double below it that is whole fits.
  return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
         d < 9223372036854775808.0;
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

// Normalisation works on the decoded value in place: members are dropped from it and values
// kept where they are, so an event costs no second tree.
Result<void> normalizeValue(std::uint16_t typeIndex, Value& v, const PathStep* path);

Result<void> normalizeObject(std::uint16_t objectIndex, Value& v, const PathStep* path) {
  const SchemaObject& schema = kObjects[objectIndex];
  json::Object& members = v.asObject();
  for (auto it = members.begin(); it != members.end();) {
    const SchemaMember* spec = findMember(schema, it->first);
    if (!spec || it->second.isNull()) {
      it = members.erase(it);
      continue;
    }
    const PathStep step{path, it->first, false};
    if (auto ok = normalizeValue(spec->type, it->second, &step); !ok) return ok;
    // Empty members are left out; an object that was present stays, even when it is {}.
    const Value& value = it->second;
    const bool empty =
        (value.isString() && value.asString().empty()) || (value.isBool() && !value.asBool()) ||
        (value.isNumber() && value.asNumber() == 0) ||
        (value.isArray() && value.asArray().empty()) ||
        (value.isObject() && value.asObject().empty() && kTypes[spec->type].kind == Kind::Map);
    it = empty ? members.erase(it) : std::next(it);
  }
  return {};
}

Result<void> normalizeValue(std::uint16_t typeIndex, Value& v, const PathStep* path) {
  const SchemaType& type = kTypes[typeIndex];
  switch (type.kind) {
    case Kind::String:
      if (!v.isString()) return mismatch(v, type.kind, path);
      return {};
    case Kind::Boolean:
      if (!v.isBool()) return mismatch(v, type.kind, path);
      return {};
    case Kind::Integer:
      if (!v.isNumber()) return mismatch(v, type.kind, path);
      if (!isInt64(v.asNumber())) {
        return fail("cannot decode number that is not a whole 64-bit integer into event member \"" +
                    pathText(path) + "\"");
      }
      return {};
    case Kind::Any:
      return {};
    case Kind::Object:
      if (!v.isObject()) return mismatch(v, type.kind, path);
      return normalizeObject(type.ref, v, path);
    case Kind::Array: {
      if (!v.isArray()) return mismatch(v, type.kind, path);
      const PathStep step{path, "[]", true};
      for (auto& element : v.asArray()) {
        if (element.isNull()) {
          element = nullElement(kTypes[type.ref].kind);
          continue;
        }
        if (auto ok = normalizeValue(type.ref, element, &step); !ok) return ok;
      }
      return {};
    }
    case Kind::Map: {
      if (!v.isObject()) return mismatch(v, type.kind, path);
      const PathStep step{path, "{}", true};
      for (auto& [key, element] : v.asObject()) {
        if (element.isNull()) {
          element = nullElement(kTypes[type.ref].kind);
          continue;
        }
        if (auto ok = normalizeValue(type.ref, element, &step); !ok) return ok;
      }
      return {};
    }
  }
  return mismatch(v, type.kind, path);
}

Result<json::Value> normalizeOwned(json::Value event) {
  if (!event.isObject()) return mismatch(event, Kind::Object, std::string("event"));
  if (auto ok = normalizeObject(kEventObject, event, nullptr); !ok) {
    return tl::unexpected(ok.error());
  }
  return event;
}

}  // namespace

Result<json::Value> normalizeEvent(const json::Value& event) {
  return normalizeOwned(event);
}

Result<json::Value> decodeEvent(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(std::string(kUndecodableEvent) + value.error().text);
  return normalizeOwned(std::move(*value));
}

Result<json::Value> decodeEventAsSent(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(std::string(kUndecodableEvent) + value.error().text);
  // The record is built only to check the event; the value kept is the one as sent.
  if (auto record = normalizeEvent(*value); !record) return tl::unexpected(record.error());
  return value;
}

}  // namespace ov::services
