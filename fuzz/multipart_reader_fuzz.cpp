// The multipart reader: any boundary and body end in the orderly end or one clean error, with
// every content a view that ends where a delimiter line begins. The input's first line is the
// boundary, the rest the body (without a line break the whole input is the body of a fixed
// boundary). Each body is walked three ways: reading every content, skipping every content and
// under tight limits; the three must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mime/multipart_reader.h"

namespace {

struct Walk {
  std::vector<std::string_view> contents;
  std::size_t parts = 0;
  bool ended = false;  // the orderly end, not an error
  std::string error;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// An error text is one short line: hostile bytes only ever appear escaped.
void checkErrorText(const std::string& text) {
  check(text.rfind("multipart: ", 0) == 0);
  check(text.size() < 200);
  for (const char c : text) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

Walk walk(std::string_view body, std::string_view boundary, const ov::mime::MultipartLimits& limits,
          bool readContent) {
  Walk w;
  ov::mime::MultipartReader reader(body, boundary, limits);
  ov::mime::Part part;
  // Every part takes at least "--", the boundary and a line break, so this bounds a correct walk.
  for (std::size_t guard = 0; guard <= body.size() + 1; ++guard) {
    auto more = reader.nextPart(part);
    if (!more) {
      w.error = more.error().text;
      checkErrorText(w.error);
      check(reader.nextPart(part).error().text == w.error);  // errors stick
      return w;
    }
    if (!*more) {
      w.ended = true;
      check(!reader.nextPart(part).value());
      return w;
    }
    ++w.parts;
    check(reader.partsRead() == w.parts);
    for (const auto& h : part.headers) check(!h.name.empty());
    if (!readContent) continue;
    auto content = reader.content();
    if (!content) {
      w.error = content.error().text;
      checkErrorText(w.error);
      check(reader.nextPart(part).error().text == w.error);
      return w;
    }
    // A view into the body, followed there by the line break and delimiter that close it.
    check(content->data() >= body.data() &&
          content->data() + content->size() <= body.data() + body.size());
    std::string_view rest =
        body.substr(static_cast<std::size_t>(content->data() - body.data()) + content->size());
    if (rest.rfind("\r\n", 0) == 0) {
      rest.remove_prefix(2);
    } else if (rest.rfind("\n", 0) == 0) {
      rest.remove_prefix(1);
    } else {
      check(content->empty());
    }
    check(rest.rfind("--", 0) == 0 && rest.substr(2).rfind(boundary, 0) == 0);
    w.contents.push_back(*content);
  }
  std::abort();  // more parts than the body can hold
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view boundary = "batch_x";
  std::string_view body = input;
  if (const auto nl = input.find('\n'); nl != std::string_view::npos) {
    boundary = input.substr(0, nl);
    body = input.substr(nl + 1);
  }

  const Walk full = walk(body, boundary, {}, true);

  // Skipping the contents reaches the same end, or the same error one call later.
  const Walk skipping = walk(body, boundary, {}, false);
  check(skipping.ended == full.ended && skipping.error == full.error);
  check(skipping.parts == full.parts);

  // Tight limits only ever cut the walk short, with an error of their own.
  ov::mime::MultipartLimits tight;
  tight.maxParts = 3;
  tight.maxHeaderBytes = 48;
  tight.maxHeaderLines = 2;
  const Walk limited = walk(body, boundary, tight, true);
  check(limited.contents.size() <= full.contents.size());
  for (std::size_t i = 0; i < limited.contents.size(); ++i) {
    check(limited.contents[i] == full.contents[i]);
  }
  if (limited.ended) check(full.ended && limited.contents.size() == full.contents.size());
  return 0;
}
