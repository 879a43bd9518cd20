// Value-or-error returns shared by every module: no exception crosses a module boundary.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace ov {

// An error is a lower-case sentence; the detail follows a colon. `status` is the HTTP status of
// an error answer from a remote service (0 for every other failure), so that callers can tell
// "the service said 404" apart from "the connection broke".
struct Error {
  std::string text;
  long status = 0;
  // A transport failure after the answer's status line had arrived (a body that broke off, or
  // one refused for its size), as opposed to one before any answer: callers that report the two
  // differently ("failed to read ... response") look here.
  bool answerStarted = false;

  Error() = default;
  explicit Error(std::string t, long httpStatus = 0) : text(std::move(t)), status(httpStatus) {}
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text, long httpStatus = 0) {
  return tl::unexpected<Error>(Error(std::move(text), httpStatus));
}

// `prefix` followed by `text`, built in `text`'s own buffer. An error that quotes a large answer
// body gathers prefixes on its way up; this way it is not copied again for each of them.
inline std::string prefixed(std::string_view prefix, std::string text) {
  text.insert(0, prefix);
  return text;
}

// Prefixes an error's text ("unable to do x: " + inner), keeping its status.
inline tl::unexpected<Error> wrap(std::string_view prefix, const Error& inner) {
  Error wrapped(std::string(prefix) + inner.text, inner.status);
  wrapped.answerStarted = inner.answerStarted;
  return tl::unexpected<Error>(std::move(wrapped));
}

// The same for an error that is not needed any more: its text is prefixed where it is.
inline tl::unexpected<Error> wrap(std::string_view prefix, Error&& inner) {
  inner.text = prefixed(prefix, std::move(inner.text));
  return tl::unexpected<Error>(std::move(inner));
}

}  // namespace ov
