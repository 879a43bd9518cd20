// Bytes from the operating system's cryptographically secure generator (through OpenSSL),
// for anything an outsider must not be able to guess.
#pragma once

#include <cstddef>
#include <string>

#include "platform/result.h"

namespace ov::crypto {

Result<std::string> secureRandomBytes(std::size_t count);

}  // namespace ov::crypto
