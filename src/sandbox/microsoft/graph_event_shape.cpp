#include "sandbox/microsoft/graph_event_shape.h"

#include <algorithm>

#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "platform/time/windows_zones.h"
#include "sandbox/core/service.h"

namespace ov::sandbox::microsoft {
namespace {

constexpr std::string_view kNoResponseTime = "0001-01-01T00:00:00Z";
constexpr std::size_t kPreviewLength = 255;

std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A dateTime of a dateTimeTimeZone: the wall-clock time, and the offset when one is written
// ("Z", "+02:00"), which then fixes the instant whatever the zone says.
struct WallTime {
  std::int64_t seconds = 0;
  std::optional<int> offset;
};

std::optional<WallTime> readDateTime(std::string_view s) {
  const auto y = digits(s, 0, 4);
  const auto mo = digits(s, 5, 2);
  const auto d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2);
  const auto mi = digits(s, 14, 2);
  if (!y || !mo || !d || !h || !mi || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':') {
    return std::nullopt;
  }
  std::size_t pos = 16;
  int sec = 0;
  if (pos < s.size() && s[pos] == ':') {
    const auto parsed = digits(s, pos + 1, 2);
    if (!parsed) return std::nullopt;
    sec = *parsed;
    pos += 3;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap) ||
      *h > 23 || *mi > 59 || sec > 59) {
    return std::nullopt;
  }
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start || pos - start > 7) return std::nullopt;
  }
  WallTime t;
  t.seconds = tz::daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + sec;
  if (pos == s.size()) return t;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    t.offset = 0;
    return t;
  }
  if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    const auto oh = digits(s, pos + 1, 2);
    const auto om = digits(s, pos + 4, 2);
    if (!oh || !om || *oh > 14 || *om > 59) return std::nullopt;
    t.offset = (s[pos] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    return t;
  }
  return std::nullopt;
}

std::string stringOf(const json::Value* v) {
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

// Graph turns a text body into HTML as Exchange stores it.
std::string htmlOfText(std::string_view text) {
  std::string html =
      "<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; "
      "charset=utf-8\">\r\n</head>\r\n<body>\r\n";
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    html += "<div>" + (line.empty() ? std::string("<br>") : htmlEscape(line)) + "</div>\r\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return html + "</body>\r\n</html>\r\n";
}

// The text Graph shows as "bodyPreview": the body's text, runs of blanks made one space, at most
// 255 characters.
std::string previewOf(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  // Cut at a character, never inside one.
  std::size_t count = 0, at = 0;
  for (; at < out.size(); ++at) {
    if ((static_cast<unsigned char>(out[at]) & 0xC0) != 0x80 && count++ == kPreviewLength) break;
  }
  out.resize(at);
  return out;
}

void shapeBody(json::Object& event) {
  const auto body = event.find("body");
  if (body == event.end() || !body->second.isObject()) return;
  const std::string type = stringOf(body->second.find("contentType"));
  const std::string content = stringOf(body->second.find("content"));
  if (text::equalFoldAscii(type, "html")) {
    event["body"] = json::Object{{"contentType", "html"}, {"content", content}};
    // The preview of HTML is its text; the tags are left out.
    std::string plain;
    bool inTag = false;
    for (const char c : content) {
      if (c == '<') inTag = true;
      if (!inTag) plain.push_back(c);
      if (c == '>') inTag = false;
    }
    event["bodyPreview"] = previewOf(plain);
    return;
  }
  event["body"] = json::Object{{"contentType", "html"}, {"content", htmlOfText(content)}};
  event["bodyPreview"] = previewOf(content);
}

json::Object shapeLocation(const json::Value& given) {
  json::Object location = given.isObject() ? given.asObject() : json::Object{};
  const std::string name =
      stringOf(location.count("displayName") ? &location["displayName"] : nullptr);
  if (location.count("displayName") == 0) location["displayName"] = "";
  if (location.count("locationType") == 0) location["locationType"] = "default";
  if (!name.empty() && location.count("uniqueId") == 0) {
    location["uniqueId"] = name;
    location["uniqueIdType"] = "private";
  }
  if (location.count("uniqueIdType") == 0) location["uniqueIdType"] = "unknown";
  return location;
}

void shapeLocations(json::Object& event) {
  const auto location = event.find("location");
  if (location == event.end()) return;
  json::Object shaped = shapeLocation(location->second);
  json::Array locations;
  if (!stringOf(shaped.count("displayName") ? &shaped["displayName"] : nullptr).empty()) {
    locations.emplace_back(shaped);
  }
  event["location"] = std::move(shaped);
  event["locations"] = std::move(locations);
}

void shapeAttendees(json::Object& event) {
  const auto attendees = event.find("attendees");
  if (attendees == event.end() || !attendees->second.isArray()) return;
  for (auto& attendee : attendees->second.asArray()) {
    if (!attendee.isObject()) continue;
    json::Object& a = attendee.asObject();
    if (a.count("type") == 0) a["type"] = "required";
    if (a.count("status") == 0) {
      a["status"] = json::Object{{"response", "none"}, {"time", std::string(kNoResponseTime)}};
    }
    if (json::Value* email = attendee.find("emailAddress"); email != nullptr && email->isObject()) {
      json::Object& e = email->asObject();
      // Graph names an address it has no directory entry for by the address itself.
      if (e.count("name") == 0) e["name"] = stringOf(email->find("address"));
    }
  }
}

}  // namespace

std::shared_ptr<const tz::Zone> graphZone(std::string_view name, const tz::ZoneDatabase& zones) {
  if (name.empty()) return nullptr;
  if (const auto iana = tz::ianaForWindowsZone(name)) return zones.find(*iana);
  return zones.find(name);
}

std::string graphDateTime(std::int64_t localSeconds) {
  return tz::formatLocal(localSeconds) + ".0000000";
}

std::optional<EventRefusal> normalizeEventTimes(json::Object& event,
                                                const tz::ZoneDatabase& zones) {
  std::optional<std::int64_t> instants[2];
  const char* names[] = {"start", "end"};
  for (int i = 0; i < 2; ++i) {
    const auto side = event.find(names[i]);
    if (side == event.end() || !side->second.isObject()) continue;
    json::Object& when = side->second.asObject();
    const std::string zoneName = stringOf(when.count("timeZone") ? &when["timeZone"] : nullptr);
    const auto zone = graphZone(zoneName, zones);
    if (!zone) {
      return EventRefusal{400, "TimeZoneNotSupportedException",
                          "A valid TimeZone value must be specified. The following TimeZone value "
                          "is not supported: '" +
                              zoneName + "'."};
    }
    const auto wall = readDateTime(stringOf(when.count("dateTime") ? &when["dateTime"] : nullptr));
    if (!wall) {
      return EventRefusal{400, "UnableToDeserializePostBody",
                          "Cannot convert the literal '" +
                              stringOf(when.count("dateTime") ? &when["dateTime"] : nullptr) +
                              "' to the expected type 'Edm.DateTimeOffset'."};
    }
    const std::int64_t utc =
        wall->offset ? wall->seconds - *wall->offset : zone->toUtc(wall->seconds);
    instants[i] = utc;
    when["dateTime"] = graphDateTime(utc + zone->offsetAt(utc));
    event[std::string(i == 0 ? "originalStartTimeZone" : "originalEndTimeZone")] = zoneName;
  }
  if (instants[0] && instants[1] && *instants[1] < *instants[0]) {
    return EventRefusal{400, "ErrorCalendarEndDateIsEarlierThanStartDate",
                        "The end date occurs before the start date."};
  }
  return std::nullopt;
}

void fillEventDefaults(json::Object& event, std::string_view organizer) {
  const json::Object defaults{
      {"allowNewTimeProposals", true},
      {"attendees", json::Array{}},
      {"body", json::Object{{"contentType", "text"}, {"content", ""}}},
      {"categories", json::Array{}},
      {"hasAttachments", false},
      {"hideAttendees", false},
      {"importance", "normal"},
      {"isAllDay", false},
      {"isCancelled", false},
      {"isDraft", false},
      {"isOnlineMeeting", false},
      {"isOrganizer", true},
      {"isReminderOn", true},
      {"location", json::Object{}},
      {"onlineMeeting", nullptr},
      {"onlineMeetingProvider", "unknown"},
      {"onlineMeetingUrl", nullptr},
      {"organizer",
       json::Object{{"emailAddress", json::Object{{"name", std::string(organizer)},
                                                  {"address", std::string(organizer)}}}}},
      {"recurrence", nullptr},
      {"reminderMinutesBeforeStart", 15},
      {"responseRequested", true},
      {"responseStatus",
       json::Object{{"response", "organizer"}, {"time", std::string(kNoResponseTime)}}},
      {"sensitivity", "normal"},
      {"seriesMasterId", nullptr},
      {"showAs", "busy"},
      {"subject", ""},
      {"transactionId", nullptr},
      {"type", "singleInstance"},
  };
  for (const auto& [name, value] : defaults) {
    const auto given = event.find(name);
    if (given == event.end() || given->second.isNull()) event[name] = value;
  }
  shapeUpdatedMembers(event);
}

void shapeUpdatedMembers(json::Object& event) {
  shapeBody(event);
  shapeLocations(event);
  shapeAttendees(event);
}

json::Object eventInZone(const json::Object& event, std::string_view zoneName,
                         const tz::ZoneDatabase& zones) {
  auto zone = graphZone(zoneName, zones);
  const std::string shownName = zone ? std::string(zoneName) : std::string("UTC");
  if (!zone) zone = graphZone("UTC", zones);
  json::Object shown = event;
  for (const char* name : {"start", "end"}) {
    const auto side = shown.find(name);
    if (side == shown.end() || !side->second.isObject()) continue;
    json::Object& when = side->second.asObject();
    const auto from =
        graphZone(stringOf(when.count("timeZone") ? &when["timeZone"] : nullptr), zones);
    const auto wall = readDateTime(stringOf(when.count("dateTime") ? &when["dateTime"] : nullptr));
    if (!from || !wall || !zone) continue;
    const std::int64_t utc =
        wall->offset ? wall->seconds - *wall->offset : from->toUtc(wall->seconds);
    when["dateTime"] = graphDateTime(utc + zone->offsetAt(utc));
    when["timeZone"] = shownName;
  }
  return shown;
}

std::string preferredTimeZone(std::string_view prefer) {
  // Prefer: outlook.timezone="Pacific Standard Time", possibly among other preferences.
  std::size_t pos = 0;
  while (pos < prefer.size()) {
    const std::size_t comma = std::min(prefer.find(',', pos), prefer.size());
    std::string_view item = text::trimSpace(prefer.substr(pos, comma - pos));
    pos = comma + 1;
    constexpr std::string_view kName = "outlook.timezone";
    if (!text::startsWithFoldAscii(item, kName)) continue;
    item = text::trimSpace(item.substr(kName.size()));
    if (item.empty() || item.front() != '=') continue;
    item = text::trimSpace(item.substr(1));
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    return std::string(item);
  }
  return {};
}

}  // namespace ov::sandbox::microsoft
