#include "platform/json/value.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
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

// Containers are created at their final size and filled through the pending list; nothing is
// added to them afterwards, so the pointers into them remain valid.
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
      const auto& source = from->asObject().members_;
      to->v_ = Object();
      auto& target = to->asObject().members_;
      target.reserve(source.size());
      for (const auto& [name, member] : source) {
        pending.emplace_back(&member, &target.emplace_back(name, Value()).second);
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

// ---- Object ----

namespace {

// Byte order of names, the order of std::string's own comparison.
bool nameBefore(const Object::value_type& member, std::string_view name) {
  return std::string_view(member.first) < name;
}
bool nameAfter(std::string_view name, const Object::value_type& member) {
  return name < std::string_view(member.first);
}

// Members already in strictly increasing name order: the usual case for a text that a program
// wrote from a sorted map, and for every object this program writes.
bool strictlyOrdered(const std::vector<Object::value_type>& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].first < members[i].first)) return false;
  }
  return true;
}

// Stable sort by name: small objects by insertion, larger ones through a sorted index, so that
// every member is moved once.
void stableSortByName(std::vector<Object::value_type>& members) {
  constexpr std::size_t kInsertionSortLimit = 16;
  const std::size_t n = members.size();
  if (n <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < n; ++i) {
      if (!(members[i].first < members[i - 1].first)) continue;
      Object::value_type moving = std::move(members[i]);
      std::size_t j = i;
      for (; j > 0 && moving.first < members[j - 1].first; --j) {
        members[j] = std::move(members[j - 1]);
      }
      members[j] = std::move(moving);
    }
    return;
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = members[a].first.compare(members[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<Object::value_type> sorted;
  sorted.reserve(n);
  for (const std::uint32_t i : order) sorted.push_back(std::move(members[i]));
  members.swap(sorted);
}

}  // namespace

Object::Object(std::initializer_list<value_type> members) : members_(members) {
  if (strictlyOrdered(members_)) return;
  stableSortByName(members_);
  // The first of equal names stays, as a map's insertion would have it.
  members_.erase(
      std::unique(members_.begin(), members_.end(),
                  [](const value_type& a, const value_type& b) { return a.first == b.first; }),
      members_.end());
}

Object::iterator Object::lower_bound(std::string_view name) {
  return std::lower_bound(members_.begin(), members_.end(), name, nameBefore);
}

Object::const_iterator Object::lower_bound(std::string_view name) const {
  return std::lower_bound(members_.begin(), members_.end(), name, nameBefore);
}

Object::iterator Object::upper_bound(std::string_view name) {
  return std::upper_bound(members_.begin(), members_.end(), name, nameAfter);
}

Object::const_iterator Object::upper_bound(std::string_view name) const {
  return std::upper_bound(members_.begin(), members_.end(), name, nameAfter);
}

Object::iterator Object::find(std::string_view name) {
  const auto at = lower_bound(name);
  return at != end() && at->first == name ? at : end();
}

Object::const_iterator Object::find(std::string_view name) const {
  const auto at = lower_bound(name);
  return at != end() && at->first == name ? at : end();
}

Value& Object::at(std::string_view name) {
  const auto it = find(name);
  if (it == end()) throw std::out_of_range("json object has no such member");
  return it->second;
}

const Value& Object::at(std::string_view name) const {
  const auto it = find(name);
  if (it == end()) throw std::out_of_range("json object has no such member");
  return it->second;
}

Object::size_type Object::erase(std::string_view name) {
  const auto it = find(name);
  if (it == end()) return 0;
  members_.erase(it);
  return 1;
}

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

void detail::ObjectBuilder::finish(Object& object) {
  auto& members = object.members_;
  if (strictlyOrdered(members)) return;
  stableSortByName(members);
  // Of equal names the last stays: each is moved over its predecessor of the same name.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (kept > 0 && members[kept - 1].first == members[i].first) {
      members[kept - 1].second = std::move(members[i].second);
    } else {
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace ov::json
