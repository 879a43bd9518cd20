// The examples of the reference pages in docs/, read from the pages as a reader sees them, for
// the tests that run them: against the in-process fakes (examples_test.cpp) and against a real
// ov-sandbox through the built ov-cli (sandbox_examples_test.cpp).
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace ov::docs_test {

enum class Kind {
  Payload,         // a command: a JSON object with "service"
  Result,          // a printed line: a JSON object that begins with "success"
  ResultTemplate,  // a printed line with {...} standing for any answer
  SentJson,        // a JSON body the command sends
  BatchAnswer,     // a Graph $batch answer (a JSON object with "responses")
  SentText,        // a request body shown as text (a multipart batch, a MIME message)
};

struct Example {
  Kind kind;
  std::string text;
  int line;  // where it starts on the page, for the messages
};

std::string readPage(const std::string& name);

// The examples of a page in their order: fenced blocks (json, or untyped text), and inline code
// spans that are a whole printed line. A span with a <placeholder> describes a form, not an
// example, and is skipped.
std::vector<Example> examplesOf(const std::string& page);

// `{...}` in a template stands for any JSON object.
bool matchesTemplate(const std::string& line, const std::string& templ);

// A boundary of a multipart text is random; the comparison puts a fixed word in its place.
std::string withBoundary(std::string s, const std::regex& boundary);

// Attachments the pages name: a small PDF and a calendar file (the bytes the pages' base64
// forms stand for).
inline const std::string kPdf =
    "%PDF-1.7\n%\xC2\xB5\xC2\xB6\n\n1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n";
inline const std::string kIcs = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

}  // namespace ov::docs_test
