// JSON writer with the wire rules: compact, object members in byte order of their names,
// the HTML-safe escapes, invalid UTF-8 written as \ufffd, numbers as ECMAScript writes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::json {

// Appends the quoted, escaped form of `s`.
void writeString(std::string& out, std::string_view s);

// Appends the ECMAScript Number-to-String form of a finite double (1 for 1.0, 1e+21, 1e-7, -0).
// Returns false, appending nothing, for NaN and infinities.
bool writeNumber(std::string& out, double d);

// Appends an integer in decimal.
void writeInteger(std::string& out, long long i);

// Appends `v`. Fails only for a value JSON cannot hold (a non-finite number); `out` may then
// hold a partial text.
Result<void> write(std::string& out, const Value& v);

// How many bytes writeString appends for `s` and write for `v`, found without building the text,
// so that a long text can be given its room once. For a value write refuses, the size of what it
// appends before refusing.
std::size_t writtenStringSize(std::string_view s);
std::size_t writtenSize(const Value& v);

// The encoded text of `v`, or an error for a non-finite number.
Result<std::string> toString(const Value& v);

}  // namespace ov::json
