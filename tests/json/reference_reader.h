// A second reader kept beside the real one for comparison only (see reference_reader.cpp).
#pragma once

#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::json::reference {

// Reads one complete document with the same rules and error texts as json::parse.
Result<Value> parse(std::string_view text);

}  // namespace ov::json::reference
