// JSON reader (RFC 8259). Depth-limited and iterative enough that no input can exhaust the
// stack; numbers are read with correct rounding; bytes inside strings that are not valid UTF-8
// are kept as they are, so a later check can report them.
#pragma once

#include <cstddef>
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

}  // namespace ov::json
