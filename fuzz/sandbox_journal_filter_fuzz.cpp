// The query of a journal request on the control address, and the journal line it is matched
// against: any bytes give a filter or an error, never a crash, and a filter that was read
// matches a line made of its own values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "sandbox/core/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  auto filter = ov::sandbox::parseJournalFilter(input.substr(0, split));
  if (!filter) {
    if (filter.error().text.empty()) std::abort();
    return 0;
  }
  // The rest of the input as a journal line, whatever it holds.
  if (split != std::string_view::npos) {
    if (auto line = ov::json::parse(input.substr(split + 1))) {
      (void)ov::sandbox::journalLineMatches(*filter, *line);
    }
  }
  // A line of exactly the filter's values passes it (a pattern's '*' stands for itself).
  ov::json::Object own;
  own["host"] = filter->host;
  own["method"] = filter->method;
  std::string path = filter->path;
  if (!path.empty() && path.back() == '*') path.pop_back();
  if (path.find('?') != std::string::npos) return 0;
  own["target"] = path;
  if (!ov::sandbox::journalLineMatches(*filter, ov::json::Value(std::move(own)))) std::abort();
  return 0;
}
