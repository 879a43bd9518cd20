// The versions of the libraries the HTTPS client runs on, as `ov-cli --version` names them.
#pragma once

#include <string>

namespace ov::http {

struct LibraryVersions {
  std::string curl;     // Debian's source version for a libcurl built here ("7.88.1-10+deb12u15")
  std::string openssl;  // "3.0.17"
  std::string nghttp2;  // "1.52.0"; empty when libcurl was built without HTTP/2
};

// What this process actually runs with: the libraries linked in, or the shared ones loaded.
LibraryVersions libraryVersions();

}  // namespace ov::http
