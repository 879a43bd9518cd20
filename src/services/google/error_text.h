// The text of an error answer of a Google API, for every Google caller (single requests and the
// parts of a batch answer alike).
#pragma once

#include <string>
#include <string_view>

namespace ov::services {

// The status with the service's own message and the first reason ("googleapi: Error 404: Not
// Found, notFound"), or the whole body when it is not Google's error form ("googleapi: got HTTP
// response code 502 with body: ..."). The body is taken, so that quoting it costs no copy.
std::string googleApiErrorText(long status, std::string body);

}  // namespace ov::services
