#include "platform/http/library_versions.h"

#include <curl/curl.h>

#include <string_view>

namespace ov::http {
namespace {

// A libcurl built from Debian's source carries only upstream's version ("7.88.1"); the build
// passes the source package's version, which also names Debian's patch level.
#ifdef OV_CURL_DEBIAN_VERSION
constexpr std::string_view kCurlSourceVersion = OV_CURL_DEBIAN_VERSION;
#else
constexpr std::string_view kCurlSourceVersion;
#endif

// libcurl names its TLS library as "OpenSSL/3.0.17"; the version is what follows the slash.
std::string afterSlash(const char* text) {
  if (text == nullptr) return "";
  const std::string_view s(text);
  const auto slash = s.find('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

}  // namespace

LibraryVersions libraryVersions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  LibraryVersions v;
  v.curl =
      kCurlSourceVersion.empty() ? std::string(info->version) : std::string(kCurlSourceVersion);
  v.openssl = afterSlash(info->ssl_version);
  if (info->age >= CURLVERSION_FIFTH && info->nghttp2_version != nullptr) {
    v.nghttp2 = info->nghttp2_version;
  }
  return v;
}

}  // namespace ov::http
