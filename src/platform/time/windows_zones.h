// Windows time zone ids ("Pacific Standard Time") and the IANA zone each stands for, as the
// Unicode CLDR maps them for the world as a whole (its windowsZones table, territory "001").
#pragma once

#include <optional>
#include <string_view>

namespace ov::tz {

// The IANA name of a Windows zone id (compared without regard to ASCII case); none for any
// other text.
std::optional<std::string_view> ianaForWindowsZone(std::string_view windowsId);

// The Windows zone id of an IANA name that is the main zone of one; none otherwise.
std::optional<std::string_view> windowsZoneForIana(std::string_view iana);

}  // namespace ov::tz
