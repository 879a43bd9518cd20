// The in-memory JSON value. An object keeps its members in one vector sorted by the byte order
// of their names, which is exactly the member order the writer must produce; a name given twice
// keeps its last value. The writer turns each byte outside valid UTF-8 into U+FFFD, so names
// that differ only there would print as one name repeated: the reader merges them as it merges
// a repeated name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ov::json {

class Value;
class Object;
enum class Type;

namespace detail {
struct ObjectBuilder;

// The memory that the containers of one read document draw from: a few large blocks taken in
// turn, rather than one heap block per array and per object, and released all at once when the
// last container that uses them goes. Every container keeps the arena alive, so a value moved
// out of its document stays valid however long it is kept (and keeps the blocks with it: copy
// a small part out of a large document to let the rest go). Safe to share between threads.
class Arena {
 public:
  // `firstBlock` is the size of the first block, a guess at what the document needs.
  static Arena* make(std::size_t firstBlock);

  void* allocate(std::size_t bytes, std::size_t align);
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }
  // Gives the blocks back for reuse when no container holds memory in them any more; only for
  // the one holder of the last reference.
  void rewindIfUnused();

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

 private:
  struct Block;
  explicit Arena(std::size_t firstBlock) : nextBlock_(firstBlock) {}
  ~Arena();
  void destroy() noexcept;
  void* allocateSlow(std::size_t bytes, std::size_t align);

  std::atomic<std::size_t> refs_{1};
  std::mutex mutex_;
  Block* blocks_ = nullptr;  // the newest first
  char* next_ = nullptr;     // free room in the newest block
  char* end_ = nullptr;
  std::size_t nextBlock_;
};

}  // namespace detail

// The allocator of arrays and objects: the heap by default, an arena for the containers the
// reader makes. A copy of a container goes to the heap, so it never ties up a document's arena;
// a moved container takes its arena along.
template <typename T>
class Allocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  Allocator() noexcept = default;
  explicit Allocator(detail::Arena* arena) noexcept : arena_(arena) {
    if (arena_ != nullptr) arena_->retain();
  }
  Allocator(const Allocator& other) noexcept : Allocator(other.arena_) {}
  template <typename U>
  Allocator(const Allocator<U>& other) noexcept : Allocator(other.arena()) {}
  Allocator& operator=(const Allocator& other) noexcept {
    Allocator copy(other);
    std::swap(arena_, copy.arena_);
    return *this;
  }
  ~Allocator() {
    if (arena_ != nullptr) arena_->release();
  }

  Allocator select_on_container_copy_construction() const noexcept { return Allocator(); }

  T* allocate(std::size_t n) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    // Arena memory goes back with the whole arena.
    if (arena_ == nullptr) std::allocator<T>().deallocate(p, n);
  }

  detail::Arena* arena() const noexcept { return arena_; }

  friend bool operator==(const Allocator& a, const Allocator& b) noexcept {
    return a.arena_ == b.arena_;
  }

 private:
  detail::Arena* arena_ = nullptr;
};

// The JSON name of a type ("null", "boolean", "number", "string", "array", "object"), for
// error texts.
const char* typeName(Type t);

using Array = std::vector<Value, Allocator<Value>>;

// The members of an object, with the interface of a std::map from name to value: look-up by
// name, iteration in name order, insertion and erasure that keep the order. The members sit in
// one vector, so a value read from outside costs one heap block per object rather than one per
// member, and frees as fast. Unlike a map's, an insertion or erasure moves the members after
// it: it invalidates iterators, pointers and references into the object. A member appended in
// name order costs no move; the reader gathers an object's members first and sorts them once.
// A name must not be changed through an iterator (it would break the order).
// Building from a list or range, and inserting a range, also treat names that print alike (that
// differ only in bytes outside valid UTF-8) as one name; look-up and the one-member calls match
// names exactly.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using Members = std::vector<value_type, Allocator<value_type>>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;
  using reverse_iterator = Members::reverse_iterator;
  using const_reverse_iterator = Members::const_reverse_iterator;

  // (The bodies follow Value's definition: a member needs Value complete.)
  Object() = default;
  // As with a map, the first of two members of the same name is the one kept.
  Object(std::initializer_list<value_type> members);
  template <typename InputIt>
  Object(InputIt first, InputIt last);

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept;
  const_iterator cend() const noexcept;
  reverse_iterator rbegin() noexcept;
  reverse_iterator rend() noexcept;
  const_reverse_iterator rbegin() const noexcept;
  const_reverse_iterator rend() const noexcept;

  bool empty() const noexcept;
  size_type size() const noexcept;
  size_type max_size() const noexcept;
  void clear() noexcept;
  void reserve(size_type n);
  void swap(Object& other) noexcept;

  // The first member whose name is not less than `name` (in byte order), or greater.
  iterator lower_bound(std::string_view name);
  const_iterator lower_bound(std::string_view name) const;
  iterator upper_bound(std::string_view name);
  const_iterator upper_bound(std::string_view name) const;

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  size_type count(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Throws std::out_of_range when there is no such member, as a map does.
  Value& at(std::string_view name);
  const Value& at(std::string_view name) const;

  Value& operator[](const std::string& name);
  Value& operator[](std::string&& name);

  // Insert when no member has the name; the bool tells whether they did.
  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args);
  // The position is only a hint, as with a map; the member goes where its name belongs.
  template <typename... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args);
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const std::string& name, Args&&... args);
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string&& name, Args&&... args);
  std::pair<iterator, bool> insert(const value_type& member);
  std::pair<iterator, bool> insert(value_type&& member);
  // Many members at once: sorted together and merged in one pass, where inserting them one
  // by one in no particular order would move the members after each of them. As with a map,
  // a member whose name the object has already, or had earlier in the range, is not added.
  template <typename InputIt>
  void insert(InputIt first, InputIt last);
  void insert(std::initializer_list<value_type> members);
  // Sets the member's value, adding the member when it is missing; the bool tells whether it
  // was added.
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(const std::string& name, V&& value);
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(std::string&& name, V&& value);

  iterator erase(const_iterator at);
  iterator erase(iterator at);
  iterator erase(const_iterator first, const_iterator last);
  size_type erase(std::string_view name);

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Value;
  friend struct detail::ObjectBuilder;

  template <typename Name, typename... Args>
  std::pair<iterator, bool> tryEmplace(Name&& name, Args&&... args);
  template <typename Name, typename V>
  std::pair<iterator, bool> insertOrAssign(Name&& name, V&& value);
  void insertMany(Members&& added);
  explicit Object(const Allocator<value_type>& allocator);

  Members members_;  // sorted by name, each name once
};

enum class Type { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::int64_t i) : v_(static_cast<double>(i)) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Copying, comparing and destroying work level by level on the heap, not on the call stack,
  // so a value nested as deep as the reader allows is safe to handle.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (holdsNonEmptyContainer()) releaseNested();
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Number; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }

  // Unchecked accessors: call only after the matching is...() test.
  bool asBool() const { return std::get<bool>(v_); }
  double asNumber() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  std::string& asString() { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // Member look-up on an object; nullptr when this is not an object or has no such member.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);

  bool operator==(const Value& other) const;

 private:
  bool holdsNonEmptyContainer() const;
  void releaseNested();

  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v_;
};

// ---- Object's members that need Value complete ----

template <typename InputIt>
Object::Object(InputIt first, InputIt last) {
  insert(first, last);
}

inline Object::Object(const Allocator<value_type>& allocator) : members_(allocator) {}

inline Object::iterator Object::begin() noexcept {
  return members_.begin();
}
inline Object::iterator Object::end() noexcept {
  return members_.end();
}
inline Object::const_iterator Object::begin() const noexcept {
  return members_.begin();
}
inline Object::const_iterator Object::end() const noexcept {
  return members_.end();
}
inline Object::const_iterator Object::cbegin() const noexcept {
  return members_.cbegin();
}
inline Object::const_iterator Object::cend() const noexcept {
  return members_.cend();
}
inline Object::reverse_iterator Object::rbegin() noexcept {
  return members_.rbegin();
}
inline Object::reverse_iterator Object::rend() noexcept {
  return members_.rend();
}
inline Object::const_reverse_iterator Object::rbegin() const noexcept {
  return members_.rbegin();
}
inline Object::const_reverse_iterator Object::rend() const noexcept {
  return members_.rend();
}

inline bool Object::empty() const noexcept {
  return members_.empty();
}
inline Object::size_type Object::size() const noexcept {
  return members_.size();
}
inline Object::size_type Object::max_size() const noexcept {
  return members_.max_size();
}
inline void Object::clear() noexcept {
  members_.clear();
}
inline void Object::reserve(size_type n) {
  members_.reserve(n);
}
inline void Object::swap(Object& other) noexcept {
  members_.swap(other.members_);
}

inline Object::size_type Object::count(std::string_view name) const {
  return find(name) == end() ? 0 : 1;
}
inline bool Object::contains(std::string_view name) const {
  return find(name) != end();
}

inline Value& Object::operator[](const std::string& name) {
  return try_emplace(name).first->second;
}
inline Value& Object::operator[](std::string&& name) {
  return try_emplace(std::move(name)).first->second;
}

template <typename... Args>
std::pair<Object::iterator, bool> Object::emplace(Args&&... args) {
  value_type member(std::forward<Args>(args)...);
  const auto at = lower_bound(member.first);
  if (at != end() && at->first == member.first) return {at, false};
  return {members_.insert(at, std::move(member)), true};
}
template <typename... Args>
Object::iterator Object::emplace_hint(const_iterator, Args&&... args) {
  return emplace(std::forward<Args>(args)...).first;
}
template <typename... Args>
std::pair<Object::iterator, bool> Object::try_emplace(const std::string& name, Args&&... args) {
  return tryEmplace(name, std::forward<Args>(args)...);
}
template <typename... Args>
std::pair<Object::iterator, bool> Object::try_emplace(std::string&& name, Args&&... args) {
  return tryEmplace(std::move(name), std::forward<Args>(args)...);
}
inline std::pair<Object::iterator, bool> Object::insert(const value_type& member) {
  return emplace(member);
}
inline std::pair<Object::iterator, bool> Object::insert(value_type&& member) {
  return emplace(std::move(member));
}
template <typename InputIt>
void Object::insert(InputIt first, InputIt last) {
  insertMany(Members(first, last));
}
inline void Object::insert(std::initializer_list<value_type> members) {
  insert(members.begin(), members.end());
}
template <typename V>
std::pair<Object::iterator, bool> Object::insert_or_assign(const std::string& name, V&& value) {
  return insertOrAssign(name, std::forward<V>(value));
}
template <typename V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string&& name, V&& value) {
  return insertOrAssign(std::move(name), std::forward<V>(value));
}

inline Object::iterator Object::erase(const_iterator at) {
  return members_.erase(at);
}
inline Object::iterator Object::erase(iterator at) {
  return members_.erase(at);
}
inline Object::iterator Object::erase(const_iterator first, const_iterator last) {
  return members_.erase(first, last);
}

template <typename Name, typename... Args>
std::pair<Object::iterator, bool> Object::tryEmplace(Name&& name, Args&&... args) {
  const auto at = lower_bound(name);
  if (at != end() && at->first == name) return {at, false};
  const auto made = members_.emplace(at, std::piecewise_construct,
                                     std::forward_as_tuple(std::forward<Name>(name)),
                                     std::forward_as_tuple(std::forward<Args>(args)...));
  return {made, true};
}

template <typename Name, typename V>
std::pair<Object::iterator, bool> Object::insertOrAssign(Name&& name, V&& value) {
  const auto at = lower_bound(name);
  if (at != end() && at->first == name) {
    at->second = std::forward<V>(value);
    return {at, false};
  }
  return {members_.emplace(at, std::forward<Name>(name), std::forward<V>(value)), true};
}

inline bool Value::holdsNonEmptyContainer() const {
  if (const auto* a = std::get_if<Array>(&v_)) return !a->empty();
  if (const auto* o = std::get_if<Object>(&v_)) return !o->empty();
  return false;
}

namespace detail {

// How the reader builds an object: it gathers the members in arrival order at the end of a
// scratch list, then makes the object from them at its exact size, in name order.
struct ObjectBuilder {
  // Moves the members from `start` to the end of `scratch` into a new object, sorted by name;
  // of several members with one name, or with names that print alike, the last one stays.
  // `scratch` ends at `start` afterwards. `namesToCheck` false vouches that every name is plain
  // ASCII, which spares looking at them for names that print alike.
  static Object build(std::vector<Object::value_type>& scratch, std::size_t start,
                      bool namesToCheck = true);
  // The same with the new object's members drawn from `allocator`.
  static Object build(Object::Members& scratch, std::size_t start, bool namesToCheck,
                      const Allocator<Object::value_type>& allocator);
};

}  // namespace detail

}  // namespace ov::json
