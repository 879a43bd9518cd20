#include "platform/json/value.h"

#include <vector>

namespace ov::json {
namespace {

bool isNonEmptyContainer(const Value& v) {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

// Moves the children of `v` that are themselves containers into `pending`, leaving empty
// containers behind.
void detachNested(Value& v, std::vector<Value>& pending) {
  if (v.isArray()) {
    for (auto& child : v.asArray()) {
      if (isNonEmptyContainer(child)) pending.push_back(std::move(child));
    }
  } else if (v.isObject()) {
    for (auto& [name, child] : v.asObject()) {
      if (isNonEmptyContainer(child)) pending.push_back(std::move(child));
    }
  }
}

}  // namespace

// A value read from outside may be nested thousands of levels deep; tearing it down level by
// level with an explicit list keeps the stack flat whatever the depth.
Value::~Value() {
  if (!isNonEmptyContainer(*this)) return;
  std::vector<Value> pending;
  detachNested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachNested(v, pending);
  }
}

const Value* Value::find(std::string_view name) const {
  if (!isObject()) return nullptr;
  const auto& o = asObject();
  const auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view name) {
  if (!isObject()) return nullptr;
  auto& o = asObject();
  const auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace ov::json
