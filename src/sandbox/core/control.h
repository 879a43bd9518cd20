// The pieces of the control routes (/control/... on the status page's address) that need no
// socket: reading a journal filter from a query, matching journal lines, emptying the state
// folder and copying a fixture folder into it. A test suite drives a running sandbox with them
// instead of restarting it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::sandbox {

// Files of the state folder that belong to the running sandbox itself: kept by a reset and
// never taken from a fixture.
inline constexpr std::string_view kCaFolder = "ca";
inline constexpr std::string_view kLockFile = ".lock";
inline constexpr std::string_view kJournalFile = "requests.jsonl";

// GET /control/requests?host=...&method=...&path=...: each given one must hold. Host and method
// are compared without regard to case; a path ending in '*' is a prefix, as in the fault rules.
struct JournalFilter {
  std::string host;
  std::string method;
  std::string path;
};

// Reads the query of a journal request (percent escapes decoded, '+' as a space). An unknown
// parameter, one given twice or a broken escape is an error that names it.
Result<JournalFilter> parseJournalFilter(std::string_view query);

// Whether one line of requests.jsonl (already parsed) passes the filter. The path is the
// logged target up to '?'.
bool journalLineMatches(const JournalFilter& filter, const json::Value& line);

// "application/json", with or without parameters, any letter case.
bool isJsonContentType(std::string_view contentType);

// Empties the state folder as --reset does: everything but the CA, the lock file and the
// journal (which the request log empties itself, as it holds it open).
Result<void> emptyStateFolder(const std::filesystem::path& dir);

// Copies a fixture folder (in the state folder's own layout) into the state folder: folders and
// regular files, a file of the same name replaced; symbolic links, the CA, the lock file and
// the journal are left out. Returns the number of files copied.
Result<std::size_t> copyIntoStateFolder(const std::filesystem::path& fixture,
                                        const std::filesystem::path& dir);

}  // namespace ov::sandbox
