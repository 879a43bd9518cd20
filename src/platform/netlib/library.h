// libov-net.so: libcurl, OpenSSL and nghttp2 outside ov-cli's own image, loaded when a run first
// needs one of them. A run that never gets that far (a malformed command, --help) neither maps
// nor relocates their code and tables, which is most of what such a run would otherwise cost.
//
// The library is looked for only where the program itself lies, never where the environment or
// the working folder says: whoever chooses that file chooses what code runs, with the
// credentials of the command in hand.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ov::netlib {

inline constexpr std::string_view kFileName = "libov-net.so";

// Thrown by a libcurl or OpenSSL entry point of ov-cli when the library cannot be loaded; the
// front end turns it into the run's one failure line. Its text names the file and the reason.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the library is looked for, in this order, for the program at the absolute path `exe`:
// the installed layout (<prefix>/bin/ov-cli, <prefix>/lib/<multiarch>/ov-cli/libov-net.so),
// then beside the program (a build tree).
std::vector<std::string> candidatePaths(std::string_view exe);

// The library opened from the first candidate that exists, for the running program; the
// failure text otherwise. Each call opens it anew (dlopen counts references).
Result<void*> open();

}  // namespace ov::netlib
