#include "platform/json/value.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/utf8.h"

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
void Value::releaseNested() {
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
        Value& slot = target
                          .emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                        std::forward_as_tuple())
                          .second;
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
template <typename MemberIt>
bool strictlyOrdered(MemberIt first, MemberIt last) {
  if (first == last) return true;
  for (auto i = first + 1; i != last; ++i) {
    if (!((i - 1)->first < i->first)) return false;
  }
  return true;
}

constexpr std::size_t kInsertionSortLimit = 16;

// Stable sort by name in place, for the few members of a small object.
template <typename MemberIt>
void insertionSortByName(MemberIt first, MemberIt last) {
  for (auto i = first + 1; i < last; ++i) {
    if (!(i->first < (i - 1)->first)) continue;
    Object::value_type moving = std::move(*i);
    auto j = i;
    for (; j != first && moving.first < (j - 1)->first; --j) *j = std::move(*(j - 1));
    *j = std::move(moving);
  }
}

// The members' positions in stable name order, for larger objects: sorting indexes moves no
// member, and each is moved once afterwards.
template <typename MemberIt>
std::vector<std::uint32_t> stableNameOrder(MemberIt first, MemberIt last) {
  const auto n = static_cast<std::size_t>(last - first);
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = first[a].first.compare(first[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  return order;
}

// Appends a member that is not before the last one; one of the same name replaces the last
// one's value (`keepLast`) or is dropped.
void appendInOrder(Object::Members& out, Object::value_type&& member, bool keepLast) {
  if (!out.empty() && out.back().first == member.first) {
    if (keepLast) out.back().second = std::move(member.second);
    return;
  }
  out.push_back(std::move(member));
}

bool isAscii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// The text a name stands for once written: each byte that is not part of valid UTF-8 becomes
// U+FFFD, as the writer escapes it. Two names that differ only there print alike.
std::string printedName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p != end) {
    const std::size_t len = text::utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  return out;
}

// Only a name with a byte outside valid UTF-8 can print like another name. Plain ASCII, the
// usual name, is ruled out without decoding.
bool mayPrintLikeAnother(const std::string& name) {
  return !isAscii(name) && !text::isValidUtf8(name);
}

template <typename MemberIt>
bool anyMayPrintLikeAnother(MemberIt first, MemberIt last) {
  return std::any_of(first, last,
                     [](const Object::value_type& m) { return mayPrintLikeAnother(m.first); });
}

// Of the members of [first, last) (in arrival order) whose names print alike, keeps one: the
// last to arrive (`keepLast`) or the first, the same rule as for repeated names. The kept
// member keeps its own name, so its bytes and its place among the others do not change.
// Returns the end of the members kept, which stay in their order at the front.
template <typename MemberIt>
MemberIt mergeNamesThatPrintAlike(MemberIt first, MemberIt last, bool keepLast) {
  const auto n = static_cast<std::size_t>(last - first);
  // Only names outside ASCII can print like another; the keys of the rest stay empty.
  std::vector<std::string> keys(n);
  std::unordered_map<std::string_view, std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (isAscii(first[i].first)) continue;
    keys[i] = printedName(first[i].first);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].empty()) continue;
    if (keepLast) {
      kept.insert_or_assign(keys[i], i);
    } else {
      kept.try_emplace(keys[i], i);
    }
  }
  auto out = first;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keys[i].empty() && kept.at(keys[i]) != i) continue;
    if (out != first + static_cast<std::ptrdiff_t>(i)) *out = std::move(first[i]);
    ++out;
  }
  return out;
}

// The members of [first, last) in name order, with one member per name (and one per printed
// name), moved into `out`. `namesToCheck` false says that no name can print like another (the
// reader knows it of names that are plain ASCII as they stand).
template <typename MemberIt>
void sortedInto(Object::Members& out, MemberIt first, MemberIt last, bool keepLast,
                bool namesToCheck = true) {
  if (namesToCheck && anyMayPrintLikeAnother(first, last)) {
    last = mergeNamesThatPrintAlike(first, last, keepLast);
  }
  out.reserve(out.size() + static_cast<std::size_t>(last - first));
  if (strictlyOrdered(first, last)) {
    out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(last));
    return;
  }
  if (static_cast<std::size_t>(last - first) <= kInsertionSortLimit) {
    insertionSortByName(first, last);
    for (auto i = first; i != last; ++i) appendInOrder(out, std::move(*i), keepLast);
    return;
  }
  for (const std::uint32_t i : stableNameOrder(first, last)) {
    appendInOrder(out, std::move(first[i]), keepLast);
  }
}

}  // namespace

Object::Object(std::initializer_list<value_type> members) {
  Members copies(members);
  // The first of equal names stays, as a map's insertion would have it.
  sortedInto(members_, copies.begin(), copies.end(), false);
}

void Object::insertMany(Members&& added) {
  if (!members_.empty() && (anyMayPrintLikeAnother(added.begin(), added.end()) ||
                            anyMayPrintLikeAnother(members_.begin(), members_.end()))) {
    // A new name may print like one the object has: all of them sorted as one list, the
    // members the object has first, so that as for a repeated name they are the ones kept.
    Members all;
    all.reserve(members_.size() + added.size());
    all.insert(all.end(), std::make_move_iterator(members_.begin()),
               std::make_move_iterator(members_.end()));
    all.insert(all.end(), std::make_move_iterator(added.begin()),
               std::make_move_iterator(added.end()));
    members_.clear();
    sortedInto(members_, all.begin(), all.end(), false);
    return;
  }
  Members fresh;
  sortedInto(fresh, added.begin(), added.end(), false);
  if (members_.empty()) {
    members_.swap(fresh);
    return;
  }
  Members merged;
  merged.reserve(members_.size() + fresh.size());
  auto old = members_.begin();
  for (auto& member : fresh) {
    for (; old != members_.end() && old->first < member.first; ++old) {
      merged.push_back(std::move(*old));
    }
    if (old != members_.end() && old->first == member.first) continue;  // the member kept
    merged.push_back(std::move(member));
  }
  merged.insert(merged.end(), std::make_move_iterator(old),
                std::make_move_iterator(members_.end()));
  members_.swap(merged);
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

Object detail::ObjectBuilder::build(std::vector<Object::value_type>& scratch, std::size_t start,
                                    bool namesToCheck) {
  Object object;
  const auto first = scratch.begin() + static_cast<std::ptrdiff_t>(start);
  sortedInto(object.members_, first, scratch.end(), true, namesToCheck);
  scratch.erase(first, scratch.end());
  return object;
}

Object detail::ObjectBuilder::build(Object::Members& scratch, std::size_t start, bool namesToCheck,
                                    const Allocator<Object::value_type>& allocator) {
  Object object(allocator);
  const auto first = scratch.begin() + static_cast<std::ptrdiff_t>(start);
  sortedInto(object.members_, first, scratch.end(), true, namesToCheck);
  scratch.erase(first, scratch.end());
  return object;
}

// ---- Arena ----

namespace detail {

// A block's header; its room follows it.
struct Arena::Block {
  Block* older;
  std::size_t size;  // of the room
  char* room() noexcept { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// Large enough that a document of millions of containers takes a few hundred blocks; small
// enough that the room left unused in the newest block stays a small part of a large document.
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
constexpr std::size_t kSmallestBlock = 256;

}  // namespace

Arena* Arena::make(std::size_t firstBlock) {
  return new Arena(std::clamp(firstBlock, kSmallestBlock, kLargestBlock));
}

Arena::~Arena() {
  while (blocks_ != nullptr) {
    Block* older = blocks_->older;
    ::operator delete(blocks_);
    blocks_ = older;
  }
}

void Arena::destroy() noexcept {
  delete this;
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = (reinterpret_cast<std::uintptr_t>(next_) + (align - 1)) & ~(align - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(end_);
  if (next_ != nullptr && at <= end && bytes <= end - at) {
    next_ = reinterpret_cast<char*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }
  return allocateSlow(bytes, align);
}

void* Arena::allocateSlow(std::size_t bytes, std::size_t align) {
  static_assert(sizeof(Block) % alignof(std::max_align_t) == 0);
  if (align > alignof(std::max_align_t)) throw std::bad_alloc();
  if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
  const std::size_t room = std::max(nextBlock_, bytes);
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + room));
  block->size = room;
  // A request larger than a block gets a block of its own, behind the newest one, so the room
  // left in that one is not given up.
  if (bytes > nextBlock_ && blocks_ != nullptr) {
    block->older = blocks_->older;
    blocks_->older = block;
    return block->room();
  }
  block->older = blocks_;
  blocks_ = block;
  next_ = block->room() + bytes;
  end_ = block->room() + room;
  // The first block was sized to what the document should need: one that outgrows it gets
  // blocks a quarter of that, then doubling ones, so that little room is taken and left unused
  // whether the guess was a little or far too small.
  nextBlock_ = block->older == nullptr ? std::max(kSmallestBlock, room / 4)
                                       : std::min(kLargestBlock, nextBlock_ * 2);
  return block->room();
}

void Arena::rewindIfUnused() {
  if (refs_.load(std::memory_order_acquire) != 1 || blocks_ == nullptr) return;
  // Only the newest block is kept: the others go back to the heap.
  Block* older = blocks_->older;
  while (older != nullptr) {
    Block* next = older->older;
    ::operator delete(older);
    older = next;
  }
  blocks_->older = nullptr;
  next_ = blocks_->room();
  end_ = next_ + blocks_->size;
}

}  // namespace detail

}  // namespace ov::json
