#include "platform/json/value.h"

#include <utility>
#include <vector>

namespace ov::json {
namespace {

// How many levels a teardown descends on the call stack before it hands what lies deeper to a
// list; small enough for any stack, deep enough that real documents never need the list.
constexpr int kTeardownLevels = 32;

bool isNonEmptyContainer(const Value& v) {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

// Empties `v`, first emptying its nested containers down to `levels` further levels; non-empty
// containers below that are moved to `deeper` for a later round. Each container is visited once.
void release(Value& v, int levels, std::vector<Value>& deeper) {
  auto releaseChild = [&](Value& child) {
    if (!isNonEmptyContainer(child)) return;
    if (levels > 0) {
      release(child, levels - 1, deeper);
    } else {
      deeper.push_back(std::move(child));
    }
  };
  if (v.isArray()) {
    for (auto& child : v.asArray()) releaseChild(child);
  } else if (v.isObject()) {
    for (auto& [name, child] : v.asObject()) releaseChild(child);
  }
  v = Value();  // holds only scalars and empty containers now: freed without recursion
}

}  // namespace

// A value read from outside may be nested thousands of levels deep; the teardown goes down a
// bounded number of levels at a time, so the stack stays flat whatever the depth.
Value::~Value() {
  if (!isNonEmptyContainer(*this)) return;
  std::vector<Value> deeper;
  release(*this, kTeardownLevels, deeper);
  while (!deeper.empty()) {
    Value v = std::move(deeper.back());
    deeper.pop_back();
    release(v, kTeardownLevels, deeper);
  }
}

// Containers are created empty and filled through the pending list; map nodes and the
// pre-sized vector elements stay where they are, so the pointers remain valid.
Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (from->isArray()) {
      const auto& source = from->asArray();
      to->v_ = Array(source.size());
      auto& target = to->asArray();
      for (std::size_t i = 0; i < source.size(); ++i) pending.emplace_back(&source[i], &target[i]);
    } else if (from->isObject()) {
      to->v_ = Object();
      auto& target = to->asObject();
      for (const auto& [name, member] : from->asObject()) {
        Value& slot = target.emplace_hint(target.end(), name, Value())->second;
        pending.emplace_back(&member, &slot);
      }
    } else {
      to->v_ = from->v_;  // a scalar: no recursion
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> pending{{this, &other}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->type() != b->type()) return false;
    if (a->isArray()) {
      const auto& x = a->asArray();
      const auto& y = b->asArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) pending.emplace_back(&x[i], &y[i]);
    } else if (a->isObject()) {
      const auto& x = a->asObject();
      const auto& y = b->asObject();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        pending.emplace_back(&i->second, &j->second);
      }
    } else if (a->v_ != b->v_) {
      return false;
    }
  }
  return true;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "value";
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
