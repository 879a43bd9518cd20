// JSON reader (RFC 8259). Depth-limited and iterative enough that no input can exhaust the
// stack; numbers are read with correct rounding; bytes inside strings that are not valid UTF-8
// are kept as they are, so a later check can report them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::json {

inline constexpr std::size_t kMaxDepth = 10000;

// Reads exactly one JSON value surrounded by optional white space (space, tab, CR, LF).
// A byte-order mark, trailing bytes, a magnitude beyond the double range (1e400) or nesting
// deeper than kMaxDepth are errors; an underflow (1e-400) reads as 0. The error text is a
// lower-case sentence that names the byte offset.
Result<Value> parse(std::string_view text);

// One member of an object together with the exact source text of its value.
struct RawMember {
  std::string name;      // decoded name
  std::string_view raw;  // the value's text, as it stands in the input (no surrounding space)
  Value value;           // the decoded value
};

// Reads `text` as one JSON object (checked in full, like parse) and returns its members in
// input order with the raw text of each value. The views point into `text`.
// A text that is valid JSON but not an object is an error.
Result<std::vector<RawMember>> parseRawMembers(std::string_view text);

// The first value of a stream of JSON text and the offset just past it.
struct FirstValue {
  Value value;
  std::size_t end = 0;
};

// Reads the first JSON value of `text` (white space before it allowed) and stops there: whatever
// follows is not looked at, as a stream reader that takes one value off a connection would do.
// The value itself obeys the rules of parse; `text.substr(0, end)` is a complete document.
Result<FirstValue> parseFirst(std::string_view text);

// Walks one JSON document from front to back, for a reader that wants only parts of a large text
// as values: containers are entered and stepped through, and each value is either read whole or
// checked and stepped over without being built. Every check of parse applies, with the same error
// texts and offsets, so a walk that ends in finish() without an error has seen exactly a document
// that parse accepts, and a walk that fails reports the error parse would. After an error the
// cursor is spent.
class Cursor {
 public:
  explicit Cursor(std::string_view text);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The type of the next value as its first byte tells it (white space before it is skipped);
  // an error when no value can start there. Does not step: a literal that begins well may still
  // fail when it is read.
  Result<Type> peek();
  // Steps into the object or array that starts next.
  Result<void> enter();
  // Inside an object: the next member's decoded name, with the cursor at its value, or none once
  // the object has ended (the cursor is then after it). The view lasts until the next step.
  Result<std::optional<std::string_view>> nextMember();
  // Inside an array: true with the cursor at the next element, false once the array has ended.
  Result<bool> nextElement();
  // The next value, whole.
  Result<Value> read();
  // Checks the next value and steps over it without building it; its text as it stands.
  Result<std::string_view> skip();
  // Checks the rest of the document: the value the cursor is at (if any), what is left of every
  // open container, and that only white space follows.
  Result<void> finish();

 private:
  Result<std::optional<std::string_view>> name();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ov::json
