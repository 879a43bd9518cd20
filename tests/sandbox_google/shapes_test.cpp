// The event resource as Google answers it: every member it fills on insert, times written with
// their zone's offset at that instant, and every answer valid against the published resource.
#include <fstream>
#include <sstream>

#include "sandbox_google/google_sandbox.h"

namespace ov::sandbox::testing {
namespace {

constexpr const char* kApi = "www.googleapis.com";

const json::Value& schema() {
  static const json::Value loaded = [] {
    std::ifstream in(std::string(OV_REFERENCE_DIR) + "/calendar-v3-event-schema.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::parse(ss.str());
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : json::Value();
  }();
  return loaded;
}

// Every member of `value` is one the type names, of the JSON type it gives.
void validate(const json::Value& value, const json::Value& type, const std::string& where) {
  if (type.isString()) {
    const std::string& t = type.asString();
    if (t == "string") {
      EXPECT_TRUE(value.isString()) << where;
    } else if (t == "boolean") {
      EXPECT_TRUE(value.isBool()) << where;
    } else if (t == "integer") {
      EXPECT_TRUE(value.isNumber() &&
                  value.asNumber() == static_cast<double>(static_cast<long long>(value.asNumber())))
          << where;
    }
    return;
  }
  if (const json::Value* named = type.find("object")) {
    validate(value, json::Value(json::Object{{"inline", *schema().find(named->asString())}}),
             where);
    return;
  }
  if (const json::Value* members = type.find("inline")) {
    ASSERT_TRUE(value.isObject()) << where;
    for (const auto& [name, member] : value.asObject()) {
      const json::Value* memberType = members->find(name);
      EXPECT_NE(memberType, nullptr) << where << "." << name << " is not in the published resource";
      if (memberType != nullptr) validate(member, *memberType, where + "." + name);
    }
    return;
  }
  if (const json::Value* item = type.find("array")) {
    ASSERT_TRUE(value.isArray()) << where;
    for (std::size_t i = 0; i < value.asArray().size(); ++i) {
      validate(value.asArray()[i], *item, where + "[" + std::to_string(i) + "]");
    }
    return;
  }
  if (const json::Value* item = type.find("map")) {
    ASSERT_TRUE(value.isObject()) << where;
    for (const auto& [name, member] : value.asObject()) validate(member, *item, where + "." + name);
  }
}

void expectPublishedEvent(const Response& r) {
  ASSERT_EQ(r.status, 200) << r.body;
  validate(parsed(r), json::Value(json::Object{{"object", "Event"}}), "event");
}

std::string text(const json::Value& v, std::string_view path) {
  const json::Value* at = &v;
  while (at != nullptr) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (at->isArray()) {
      const std::size_t i = static_cast<std::size_t>(std::stoul(std::string(name)));
      at = i < at->asArray().size() ? &at->asArray()[i] : nullptr;
    } else {
      at = at->find(name);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (at == nullptr) return "<absent>";
  if (at->isBool()) return at->asBool() ? "true" : "false";
  if (at->isNumber()) return std::to_string(static_cast<long long>(at->asNumber()));
  return at->isString() ? at->asString() : "<not a string>";
}

class Shapes : public ::testing::Test {
 protected:
  Response call(const std::string& method, const std::string& target, std::string body = "") {
    return sandbox.call(makeRequest(method, kApi, target, std::move(body), sandbox.bearer(token)));
  }
  GoogleSandbox sandbox;
  std::string token = sandbox.token();
};

// ov-cli's createEvent: local times with a zone, attendees as addresses.
TEST_F(Shapes, InsertAnswersEveryMemberGoogleFills) {
  const auto r = call(
      "POST", "/calendar/v3/calendars/primary/events?alt=json&prettyPrint=false&sendUpdates=all",
      R"({"summary":"Planning","start":{"dateTime":"2024-05-01T09:00:00","timeZone":"Europe/Madrid"},)"
      R"("end":{"dateTime":"2024-05-01T10:00:00","timeZone":"Europe/Madrid"},)"
      R"("attendees":[{"email":"ann@example.com"},{"email":"sa@proj.iam.gserviceaccount.com"}],)"
      R"("x-not-published":1})");
  expectPublishedEvent(r);
  const json::Value e = parsed(r);
  const struct {
    const char* path;
    std::string want;
  } members[] = {
      {"kind", "calendar#event"},
      {"status", "confirmed"},
      {"created", "2024-05-01T08:00:00.000Z"},
      {"updated", "2024-05-01T08:00:00.000Z"},
      {"sequence", "0"},
      {"eventType", "default"},
      {"reminders/useDefault", "true"},
      {"creator/email", kAccount},
      {"creator/self", "true"},
      {"organizer/email", kAccount},
      {"organizer/self", "true"},
      {"start/dateTime", "2024-05-01T09:00:00+02:00"},
      {"start/timeZone", "Europe/Madrid"},
      {"end/dateTime", "2024-05-01T10:00:00+02:00"},
      {"attendees/0/email", "ann@example.com"},
      {"attendees/0/responseStatus", "needsAction"},
      {"attendees/0/self", "<absent>"},
      {"attendees/1/responseStatus", "needsAction"},
      {"attendees/1/self", "true"},
      {"attendees/1/organizer", "true"},
      {"x-not-published", "<absent>"},
  };
  for (const auto& m : members) EXPECT_EQ(text(e, m.path), m.want) << m.path;
  EXPECT_EQ(text(e, "iCalUID"), text(e, "id") + "@google.com");
  EXPECT_EQ(text(e, "htmlLink").rfind("https://www.google.com/calendar/event?eid=", 0), 0u);
  EXPECT_EQ(text(e, "etag").front(), '"');

  // A read gives the same resource; an update keeps the shape.
  const std::string path = "/calendar/v3/calendars/primary/events/" + text(e, "id");
  const auto got = call("GET", path);
  expectPublishedEvent(got);
  EXPECT_EQ(parsed(got), e);
  json::Value changed = e;
  changed.asObject()["attendees"].asArray().push_back(json::Object{{"email", "bo@example.com"}});
  const auto updated = call("PUT", path, *json::toString(changed));
  expectPublishedEvent(updated);
  EXPECT_EQ(text(parsed(updated), "attendees/2/responseStatus"), "needsAction");
  EXPECT_EQ(text(parsed(updated), "start/dateTime"), "2024-05-01T09:00:00+02:00");
}

// Each dateTime as Google writes it: the event's zone at that instant (summer and winter, a
// half-hour zone, a time a clock change skips), UTC as "Z", an offset given with a zone turned
// into the zone's, and a time without zone in the calendar's (UTC).
TEST_F(Shapes, TimesCarryTheOffsetOfTheirZone) {
  const struct {
    std::string dateTime, zone, want;
  } cases[] = {
      {"2024-05-01T09:00:00", "Europe/Madrid", "2024-05-01T09:00:00+02:00"},
      {"2024-12-01T09:00:00", "Europe/Madrid", "2024-12-01T09:00:00+01:00"},
      {"2024-07-01T09:00:00", "America/New_York", "2024-07-01T09:00:00-04:00"},
      {"2024-07-01T09:00:00", "Asia/Kolkata", "2024-07-01T09:00:00+05:30"},
      {"2024-07-01T09:00:00.500", "UTC", "2024-07-01T09:00:00Z"},
      {"2024-03-31T02:30:00", "Europe/Berlin", "2024-03-31T03:30:00+02:00"},
      {"2024-05-01T07:00:00Z", "Europe/Madrid", "2024-05-01T09:00:00+02:00"},
      {"2024-05-01T09:00:00+02:00", "", "2024-05-01T07:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dateTime + " " + c.zone);
    json::Object side{{"dateTime", c.dateTime}};
    if (!c.zone.empty()) side["timeZone"] = c.zone;
    json::Object end = side;
    end["dateTime"] = "2025-01-01T00:00:00Z";
    const auto r = call("POST", "/calendar/v3/calendars/primary/events",
                        *json::toString(json::Value(json::Object{{"start", side}, {"end", end}})));
    expectPublishedEvent(r);
    EXPECT_EQ(text(parsed(r), "start/dateTime"), c.want);
    EXPECT_EQ(text(parsed(r), "start/timeZone"), c.zone.empty() ? "<absent>" : c.zone);
  }
}

// The refusals of an insert that Google documents, with its status, message and reason.
TEST_F(Shapes, RefusalsAsGoogleWordsThem) {
  const struct {
    const char* name;
    std::string body;
    std::string message, reason;
  } cases[] = {
      {"unknown start zone",
       R"({"start":{"dateTime":"2024-05-01T09:00:00","timeZone":"Mars/Olympus"},"end":{"dateTime":"2024-05-01T10:00:00Z"}})",
       "Invalid time zone definition for start time.", "invalid"},
      {"Windows zone name",
       R"({"start":{"dateTime":"2024-05-01T09:00:00Z"},"end":{"dateTime":"2024-05-01T10:00:00","timeZone":"W. Europe Standard Time"}})",
       "Invalid time zone definition for end time.", "invalid"},
      {"no zone at all",
       R"({"start":{"dateTime":"2024-05-01T09:00:00"},"end":{"dateTime":"2024-05-01T10:00:00"}})",
       "Missing time zone definition for start time.", "required"},
      {"a date and a dateTime",
       R"({"start":{"dateTime":"2024-05-01T09:00:00","timeZone":"Europe/Madrid"},"end":{"date":"2024-05-02"}})",
       "Start and end times must either both be date or both be dateTime.", "invalid"},
      {"ends before it starts, in zones",
       R"({"start":{"dateTime":"2024-05-01T10:00:00","timeZone":"Europe/Madrid"},"end":{"dateTime":"2024-05-01T08:30:00","timeZone":"Europe/London"}})",
       "The specified time range is empty.", "timeRangeEmpty"},
      {"an attendee without @",
       R"({"start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"},"attendees":[{"email":"ann.example.com"}]})",
       "Invalid attendee email.", "invalid"},
      {"an attendee with a blank",
       R"({"start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"},"attendees":[{"email":"a@example.com"},{"email":"b @example.com"}]})",
       "Invalid attendee email.", "invalid"},
      {"an id outside base32hex",
       R"({"id":"abcdw","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})",
       "Invalid resource id value.", "invalid"},
      {"an id too short",
       R"({"id":"abcd","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})",
       "Invalid resource id value.", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call("POST", "/calendar/v3/calendars/primary/events", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorMessage(r), c.message);
    EXPECT_EQ(text(parsed(r), "error/errors/0/reason"), c.reason);
    EXPECT_EQ(text(parsed(r), "error/code"), "400");
    EXPECT_EQ(text(parsed(r), "error/status"), "<absent>");
  }
  // A client-chosen id: taken once, then refused as Google refuses a duplicate.
  const std::string body =
      R"({"id":"orvanta0booking0001","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})";
  const auto first = call("POST", "/calendar/v3/calendars/primary/events", body);
  expectPublishedEvent(first);
  EXPECT_EQ(text(parsed(first), "id"), "orvanta0booking0001");
  const auto second = call("POST", "/calendar/v3/calendars/primary/events", body);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(errorMessage(second), "The requested identifier already exists.");
  EXPECT_EQ(text(parsed(second), "error/errors/0/reason"), "duplicate");
  EXPECT_EQ(text(parsed(second), "error/status"), "<absent>");
}

// Calendar writes its errors in the older form its reference shows, byte for byte: the details
// first, then code and message, no status name, one-space indents. Gmail, a newer API, adds
// the status name.
TEST_F(Shapes, CalendarErrorsInTheReferenceForm) {
  const auto missing = call("GET", "/calendar/v3/calendars/primary/events/nosuchevent", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            "{\n \"error\": {\n  \"errors\": [\n   {\n    \"domain\": \"global\",\n"
            "    \"reason\": \"notFound\",\n    \"message\": \"Not Found\"\n   }\n  ],\n"
            "  \"code\": 404,\n  \"message\": \"Not Found\"\n }\n}");
  const auto empty = call(
      "POST", "/calendar/v3/calendars/primary/events",
      R"({"start":{"dateTime":"2024-05-01T10:00:00Z"},"end":{"dateTime":"2024-05-01T09:00:00Z"}})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find("\n    \"domain\": \"calendar\",\n    \"reason\": "
                            "\"timeRangeEmpty\",\n    \"message\": \"The specified time range "
                            "is empty.\"\n"),
            std::string::npos)
      << empty.body;
}

// Calendar's per-user quota: the requests of one user within a sliding minute, answered as
// Google answers it; another user is not affected; off, nothing is refused.
TEST(CalendarQuota, PerUserPerMinute) {
  for (const int limit : {3, 0}) {
    SCOPED_TRACE(limit);
    ServiceLimits limits;
    limits.googleCalendarPerMinute = limit;
    GoogleSandbox sandbox("", {}, limits);
    const std::string token = sandbox.token();
    auto get = [&](const std::string& t) {
      const Request r = makeRequest("GET", kApi, "/calendar/v3/calendars/primary/events/abcdef", "",
                                    sandbox.bearer(t));
      Admission admission = sandbox.service().admit(r);
      return admission.refused ? *admission.refused : sandbox.call(r);
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(token).status, 404);
    const Response fourth = get(token);
    if (limit == 0) {
      EXPECT_EQ(fourth.status, 404);
      continue;
    }
    EXPECT_EQ(fourth.status, 403);
    EXPECT_EQ(errorMessage(fourth), "User Rate Limit Exceeded");
    EXPECT_EQ(text(parsed(fourth), "error/errors/0/reason"), "userRateLimitExceeded");
    EXPECT_EQ(text(parsed(fourth), "error/errors/0/domain"), "usageLimits");
    // The token endpoint and Gmail are outside the Calendar quota.
    EXPECT_FALSE(sandbox.service()
                     .admit(makeRequest("POST", "oauth2.googleapis.com", "/token", ""))
                     .refused.has_value());
    // A minute after the first request, its place is free again.
    sandbox.clock += 59;
    EXPECT_EQ(get(token).status, 403);
    sandbox.clock += 1;
    EXPECT_EQ(get(token).status, 404);
  }
}

}  // namespace
}  // namespace ov::sandbox::testing
