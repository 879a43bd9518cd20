// The JSON reader: any bytes parse or fail cleanly; what parses writes out and reads back. The
// first write turns invalid UTF-8 into an escaped U+FFFD, which reads back as the character
// itself, so from the second write on the text must stay the same. Reading the first write back
// loses no member: no written object names a member twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

// Same types and container sizes all the way down (without recursion: values may be deep).
bool sameShape(const ov::json::Value& a, const ov::json::Value& b) {
  std::vector<std::pair<const ov::json::Value*, const ov::json::Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type()) return false;
    if (x->isArray()) {
      if (x->asArray().size() != y->asArray().size()) return false;
      for (std::size_t i = 0; i < x->asArray().size(); ++i) {
        pending.emplace_back(&x->asArray()[i], &y->asArray()[i]);
      }
    } else if (x->isObject()) {
      if (x->asObject().size() != y->asObject().size()) return false;
      // A member is found again under its name as written and read back.
      for (const auto& [name, member] : x->asObject()) {
        std::string written;
        ov::json::writeString(written, name);
        auto readBack = ov::json::parse(written);
        if (!readBack) return false;
        const ov::json::Value* other = y->find(readBack->asString());
        if (other == nullptr) return false;
        pending.emplace_back(&member, other);
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto members = ov::json::parseRawMembers(text);
  auto value = ov::json::parse(text);
  // Both readers agree on what an object is.
  if (members && !(value && value->isObject())) std::abort();
  if (!value) return 0;
  auto written = ov::json::toString(*value);
  if (!written) std::abort();  // the reader never yields a non-finite number
  auto again = ov::json::parse(*written);
  if (!again || !sameShape(*value, *again)) std::abort();
  auto second = ov::json::toString(*again);
  if (!second) std::abort();
  auto third = ov::json::parse(*second);
  if (!third || !(*third == *again)) std::abort();
  auto rewritten = ov::json::toString(*third);
  if (!rewritten || *rewritten != *second) std::abort();
  return 0;
}
