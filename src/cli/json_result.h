// The result printer. Every run that reaches an operation ends with the line built here.
#pragma once

#include <string>
#include <string_view>

#include "services/error_detail.h"
#include "services/records.h"
#include "services/secrets.h"

namespace ov::cli {

inline constexpr std::string_view kMarshalFailure = "Failed to marshal JSON response";

// The exact bytes a record prints: its compact JSON and one line feed, or the marshal-failure
// line when the record holds a value JSON cannot express.
std::string JsonResult(const services::ResultRecord& result);

// The line of a record that may quote what the command's services answered: the same bytes,
// except that every credential of the command is masked in every text of the record as it is
// printed. The record is consumed, so its texts need not be held twice.
std::string JsonResult(services::ResultRecord result, const services::Secrets& secrets);

// The same with the detail of the failure: a failure record gains the member "error" right after
// "message" (after "success" when it has no message). A success record prints as above.
std::string JsonResult(services::ResultRecord result, const services::Secrets& secrets,
                       const services::ErrorDetail* detail);

// The "error" member's value: {"status":429,"code":"TooManyRequests","retryAfterSeconds":7,
// "retryable":true}, each of the first three left out when unknown.
std::string errorDetailJson(const services::ErrorDetail& detail, const services::Secrets& secrets);

// Writes `bytes` to standard output in one write (continuing after a partial write) so that
// the caller sees the whole line before the process ends. Returns false when output failed.
bool writeStdout(std::string_view bytes);

}  // namespace ov::cli
