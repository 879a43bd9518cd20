// The result printer. Every run that reaches an operation ends with the line built here.
#pragma once

#include <string>
#include <string_view>

#include "services/records.h"

namespace ov::cli {

inline constexpr std::string_view kMarshalFailure = "Failed to marshal JSON response";

// The exact bytes a record prints: its compact JSON and one line feed, or the marshal-failure
// line when the record holds a value JSON cannot express.
std::string JsonResult(const services::ResultRecord& result);

// Writes `bytes` to standard output in one write (continuing after a partial write) so that
// the caller sees the whole line before the process ends. Returns false when output failed.
bool writeStdout(std::string_view bytes);

}  // namespace ov::cli
