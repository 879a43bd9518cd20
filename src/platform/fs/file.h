// Whole-file reading and path handling.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov::fs {

// The whole file as raw bytes. The error names the operation, the path and the system's
// reason ("open /x: no such file or directory", "read /d: is a directory").
Result<std::string> readFile(const std::string& path);

// The last element of a path, with "/" and "\" both taken as separators.
std::string_view baseName(std::string_view path);

}  // namespace ov::fs
