// The answer of an operation that this build does not carry: its own record type with an
// explicit failure, so the product never mistakes a missing operation for success.
#pragma once

#include <string>

namespace ov::services {

template <typename R>
R notAvailable(const char* action) {
  R r;
  r.Success = false;
  r.Message = std::string(action) + " is not available in this build";
  return r;
}

}  // namespace ov::services
