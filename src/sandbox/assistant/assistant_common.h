// What both stand-ins of the assistant (the chat service and the MCP endpoint) share: config
// members given inline or as a file, the clock, random identifiers and the key comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace ov::sandbox::assistant {

// Files larger than this are not a script or a tool set someone wrote by hand.
inline constexpr std::size_t kMaxConfigFileBytes = 8 * 1024 * 1024;

// `member` itself, or, when it is a string, the JSON of the file it names (relative names are
// read from `configDir`). Throws std::runtime_error naming `what` when the file cannot be read
// or is not JSON.
json::Value loadInlineOrFile(const json::Value& member, const std::filesystem::path& configDir,
                             std::string_view what);

// The optional string member `name` of a config section; throws when it is there but not a
// non-empty string.
std::string optionalConfigString(const json::Value* section, std::string_view name,
                                 std::string_view what);

// Seconds since the epoch from the setup's clock, or the system clock when none was given.
std::int64_t nowFrom(const std::function<std::int64_t()>& clock);

// `bytes` random bytes as lower-case hexadecimal: identifiers no client can guess or repeat.
std::string randomHex(std::size_t bytes);

// Compares a presented key with the configured one in time that does not depend on where they
// differ.
bool sameSecret(std::string_view presented, std::string_view expected);

// A text cut to `limit` bytes (at a UTF-8 boundary) with "..." after it, for the status page.
std::string shortened(std::string_view text, std::size_t limit);

}  // namespace ov::sandbox::assistant
