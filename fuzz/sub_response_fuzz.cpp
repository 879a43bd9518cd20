// One part of a Calendar batch answer read as an HTTP response, and a request line read back into
// its event id. A part gives a status and a body that is exactly the part's tail, or one error
// with one of the five texts; any id survives being written into a request line and read back,
// and a line that reads back as an id is one that writing that id could have produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/gcalendar/batch.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void checkPart(std::string_view part) {
  ov::services::HTTPResponse response;
  response.Request = "unchanged";
  const auto parsed = ov::services::parseSubResponse(part, response);
  check(response.Request == "unchanged");
  if (!parsed) {
    const std::string& e = parsed.error().text;
    check(startsWith(e, "failed to read status line: ") || startsWith(e, "invalid status line: ") ||
          startsWith(e, "invalid status code: ") || startsWith(e, "failed to read headers: "));
    return;
  }
  check(part.size() >= response.Body.size());
  check(part.substr(part.size() - response.Body.size()) == response.Body);
  // The status line and an empty line, each with its line feed, come before the body.
  check(part.substr(0, part.size() - response.Body.size()).size() >= 2);
  check(part[part.size() - response.Body.size() - 1] == '\n');
}

void checkRequestLine(std::string_view input) {
  // The input split in two: a calendar id and an event id, written and read back.
  const std::size_t cut = input.find('\0');
  const std::string_view calendar =
      cut == std::string_view::npos ? "primary" : input.substr(0, cut);
  const std::string_view id = cut == std::string_view::npos ? input : input.substr(cut + 1);
  if (!calendar.empty() && !id.empty()) {
    const auto requests = ov::services::embedRequests(calendar, {std::string(id)});
    check(ov::services::extractEventIDFromRequest(requests.lines.at(0)) == id);
  }
  // Any text: what it reads back as must write back to a line that reads back the same.
  const std::string back = ov::services::extractEventIDFromRequest(input);
  if (!back.empty()) {
    const auto again = ov::services::embedRequests("c", {back});
    check(ov::services::extractEventIDFromRequest(again.lines.at(0)) == back);
    check(startsWith(input, "GET /calendar/v3/calendars/"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkPart(input);
  checkRequestLine(input);
  return 0;
}
