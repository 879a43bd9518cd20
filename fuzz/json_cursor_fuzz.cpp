// The JSON cursor: however a text is walked (every container entered and every scalar stepped
// over; only the outermost container entered and the rest left to finish(); the whole value
// read at once), the walk ends in the verdict of the whole-document reader, with its error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"

namespace {

using ov::json::Cursor;
using ov::json::Type;

std::string walkEverything(std::string_view text) {
  Cursor cursor(text);
  std::vector<bool> objects;
  bool atValue = true;
  while (true) {
    if (atValue) {
      auto type = cursor.peek();
      if (!type) return type.error().text;
      if (*type == Type::Object || *type == Type::Array) {
        if (auto ok = cursor.enter(); !ok) return ok.error().text;
        objects.push_back(*type == Type::Object);
      } else if (auto ok = cursor.skip(); !ok) {
        return ok.error().text;
      }
      atValue = false;
      continue;
    }
    if (objects.empty()) break;
    if (objects.back()) {
      auto name = cursor.nextMember();
      if (!name) return name.error().text;
      if (*name) {
        atValue = true;
      } else {
        objects.pop_back();
      }
    } else {
      auto more = cursor.nextElement();
      if (!more) return more.error().text;
      if (*more) {
        atValue = true;
      } else {
        objects.pop_back();
      }
    }
  }
  auto ok = cursor.finish();
  return ok ? "" : ok.error().text;
}

std::string enterThenFinish(std::string_view text) {
  Cursor cursor(text);
  auto type = cursor.peek();
  if (!type) return type.error().text;
  if (*type == Type::Object || *type == Type::Array) {
    if (auto ok = cursor.enter(); !ok) return ok.error().text;
  }
  auto ok = cursor.finish();
  return ok ? "" : ok.error().text;
}

std::string readThenFinish(std::string_view text) {
  Cursor cursor(text);
  if (auto value = cursor.read(); !value) return value.error().text;
  auto ok = cursor.finish();
  return ok ? "" : ok.error().text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = ov::json::parse(text);
  const std::string verdict = whole ? "" : whole.error().text;
  if (walkEverything(text) != verdict) std::abort();
  if (enterThenFinish(text) != verdict) std::abort();
  if (readThenFinish(text) != verdict) std::abort();
  return 0;
}
