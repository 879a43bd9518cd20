// The whole way from a Calendar batch answer (its Content-Type and body) to the printed record,
// for a batch of three requests, one id twice. The input's first line is the Content-Type, the
// rest the body. Whatever arrives, the record is one line of JSON; a failure of the whole batch
// is an EventResult with one of its fixed messages; a read answer holds every requested id and
// says success only when no part failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "services/gcalendar/batch.h"
#include "services/records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

const ov::services::EmbeddedRequests& requests() {
  static const auto r = ov::services::embedRequests("team/room 1", {"a", "ev/1", "a"});
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view contentType = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  const auto record = ov::services::readBatchAnswer(200, contentType, body, requests());
  std::string line;
  check(ov::services::encodeRecord(line, record).has_value());
  check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);

  if (const auto* failed = std::get_if<ov::services::EventResult>(&record)) {
    check(!failed->Success && !failed->Answer);
    const std::string& m = failed->Message;
    check(m == "Unexpected Content-Type in batch response" ||
          m == "Failed to extract boundary from Content-Type" ||
          startsWith(m, "Failed to read batch response parts: multipart: ") ||
          startsWith(m, "Failed to read sub-response: multipart: ") ||
          startsWith(m, "Failed to parse sub-response: "));
    return 0;
  }
  const auto& read = std::get<ov::services::BatchGetEventResult>(record);
  check(read.Message ==
        (read.Success ? "Batch events processed successfully" : "Some events failed to retrieve"));
  for (const auto& id : requests().eventIds) check(read.Answer.count(id) == 1);
  bool anyError = false;
  for (const auto& [key, value] : read.Answer) {
    const auto* error = value.find("error");
    if (error == nullptr || !error->isString()) continue;
    const std::string& text = error->asString();
    if (startsWith(text, "Failed to retrieve event: ") ||
        startsWith(text, "Failed to unmarshal event data: ")) {
      anyError = true;
    }
  }
  // The event record defines no "error" member, so these entries come from failed parts only. A
  // later part for the same id may replace one, so success may be false without any left.
  check(!(anyError && read.Success));
  return 0;
}
