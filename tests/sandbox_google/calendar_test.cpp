#include <filesystem>

#include "sandbox/google/event_times.h"
#include "sandbox_google/google_sandbox.h"

namespace ov::sandbox::testing {
namespace {

constexpr const char* kApi = "www.googleapis.com";
constexpr const char* kQuery = "?alt=json&prettyPrint=false&sendUpdates=all";

// An event as ov-cli's create action sends it, with one member the published schema lacks.
const std::string kEventBody =
    R"({"attendees":[{"email":"a@example.com"},{"email":"b@example.com"}],)"
    R"("description":"Quarterly","end":{"dateTime":"2024-05-02T10:00:00","timeZone":"Europe/Berlin"},)"
    R"("start":{"dateTime":"2024-05-02T09:00:00","timeZone":"Europe/Berlin"},)"
    R"("summary":"Review","x-sandbox-extra":{"kept":true}})";

std::string eventsPath(const std::string& calendar, const std::string& id = "") {
  std::string p = "/calendar/v3/calendars/" + calendar + "/events";
  if (!id.empty()) p += "/" + id;
  return p;
}

std::string member(const json::Value& v, const char* name) {
  const json::Value* m = v.find(name);
  return m != nullptr && m->isString() ? m->asString() : std::string("<absent>");
}

double sequenceOf(const json::Value& v) {
  const json::Value* m = v.find("sequence");
  return m != nullptr && m->isNumber() ? m->asNumber() : -1;
}

std::string reasonOf(const Response& r) {
  auto v = json::parse(r.body);
  if (!v || !v->find("error")) return "<none>";
  const json::Value* errors = v->find("error")->find("errors");
  if (!errors || !errors->isArray() || errors->asArray().empty()) return "<none>";
  return member(errors->asArray().front(), "reason");
}

class Calendar : public ::testing::Test {
 protected:
  Response call(const std::string& method, const std::string& target, std::string body = "",
                Headers extra = {}) {
    return sandbox.call(makeRequest(method, kApi, target, std::move(body),
                                    sandbox.bearer(token, std::move(extra))));
  }
  json::Value insert(const std::string& calendar = "primary",
                     const std::string& body = kEventBody) {
    auto r =
        call("POST", eventsPath(calendar) + kQuery, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }

  GoogleSandbox sandbox;
  std::string token = sandbox.token();
};

TEST_F(Calendar, EventLifeCycle) {
  const json::Value created = insert();
  const std::string id = member(created, "id");
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(member(created, "kind"), "calendar#event");
  EXPECT_EQ(member(created, "status"), "confirmed");
  EXPECT_EQ(sequenceOf(created), 0);
  EXPECT_EQ(member(created, "created"), "2024-05-01T08:00:00.000Z");
  EXPECT_EQ(member(created, "updated"), "2024-05-01T08:00:00.000Z");
  EXPECT_EQ(member(created, "iCalUID"), id + "@google.com");
  EXPECT_EQ(member(created, "htmlLink").rfind("https://www.google.com/calendar/event?eid=", 0), 0u);
  EXPECT_EQ(member(*created.find("creator"), "email"), kAccount);
  EXPECT_EQ(member(*created.find("organizer"), "email"), kAccount);
  EXPECT_EQ(member(created, "summary"), "Review");
  // A member the published resource lacks is dropped, as Google ignores it.
  EXPECT_EQ(created.find("x-sandbox-extra"), nullptr);
  EXPECT_EQ(created.find("attendees")->asArray().size(), 2u);
  const std::string etag0 = member(created, "etag");
  EXPECT_EQ(etag0.front(), '"');

  // What a test reads in the state folder is the resource the client got back.
  auto stored = sandbox.state().readFile("google/calendars/primary/" + id + ".json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*json::parse(*stored), created);

  auto got = call("GET", eventsPath("primary", id) + "?alt=json&prettyPrint=false");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(parsed(got), created);
  auto unchanged = call("GET", eventsPath("primary", id), "", {{"If-None-Match", etag0}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());

  // ov-cli's modify: the fetched event back, with its etag as If-Match.
  sandbox.clock += 60;
  json::Value changed = created;
  changed.asObject()["summary"] = "Review, moved";
  auto updated = call("PUT", eventsPath("primary", id) + kQuery, *json::toString(changed),
                      {{"If-Match", etag0}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  const json::Value u1 = parsed(updated);
  EXPECT_EQ(member(u1, "summary"), "Review, moved");
  EXPECT_EQ(sequenceOf(u1), 1);
  EXPECT_NE(member(u1, "etag"), etag0);
  EXPECT_EQ(member(u1, "created"), "2024-05-01T08:00:00.000Z");
  EXPECT_EQ(member(u1, "updated"), "2024-05-01T08:01:00.000Z");

  // The first etag is stale now: the write is refused and nothing changes.
  changed.asObject()["summary"] = "lost update";
  auto stale = call("PUT", eventsPath("primary", id) + kQuery, *json::toString(changed),
                    {{"If-Match", etag0}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(errorMessage(stale), "Precondition Failed");
  EXPECT_EQ(reasonOf(stale), "conditionNotMet");
  EXPECT_EQ(parsed(call("GET", eventsPath("primary", id))), u1);

  // Without a precondition every write goes through, and each counts the sequence up.
  auto again = call("PUT", eventsPath("primary", id), *json::toString(changed));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(sequenceOf(parsed(again)), 2);
  EXPECT_NE(member(parsed(again), "etag"), member(u1, "etag"));
  auto patched =
      call("PATCH", eventsPath("primary", id), R"({"location":"Room 4","description":null})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  const json::Value p = parsed(patched);
  EXPECT_EQ(sequenceOf(p), 3);
  EXPECT_EQ(member(p, "location"), "Room 4");
  EXPECT_EQ(p.find("description"), nullptr);
  EXPECT_EQ(member(p, "summary"), "lost update");

  EXPECT_EQ(call("DELETE", eventsPath("primary", id), "", {{"If-Match", etag0}}).status, 412);
  auto deleted = call("DELETE", eventsPath("primary", id) + "?sendUpdates=none");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(
      std::filesystem::exists(sandbox.state().path("google/calendars/primary/" + id + ".json")));

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto gone = call(method, eventsPath("primary", id), kEventBody);
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(reasonOf(gone), "deleted");
  }
  for (const char* method : {"GET", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    auto missing = call(method, eventsPath("primary", "neverthere1"), kEventBody);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(errorMessage(missing), "Not Found");
    EXPECT_EQ(reasonOf(missing), "notFound");
  }
}

TEST_F(Calendar, IdsArePercentDecodedAndCalendarsKeptApart) {
  const json::Value inTeam = insert("team%2Fcal%40example.com");
  const std::string id = member(inTeam, "id");
  EXPECT_EQ(member(*inTeam.find("organizer"), "email"), "team/cal@example.com");
  // Either spelling of the same calendar id reaches the same event; "primary" is another one.
  EXPECT_EQ(call("GET", eventsPath("team%2Fcal@example.com", id)).status, 200);
  EXPECT_EQ(call("GET", eventsPath("primary", id)).status, 404);
  EXPECT_TRUE(std::filesystem::exists(
      sandbox.state().path("google/calendars/team%2Fcal@example.com/" + id + ".json")));

  auto clientId =
      insert("primary", R"({"id":"clientchosen01","summary":"s",)"
                        R"("start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})");
  EXPECT_EQ(member(clientId, "id"), "clientchosen01");
  EXPECT_EQ(call("GET", eventsPath("primary", "clientchosen01")).status, 200);
  EXPECT_EQ(call("GET", eventsPath("primary", "bad%zz")).status, 400);
}

TEST_F(Calendar, RestartKeepsEventsAndDeletions) {
  const std::string kept = member(insert(), "id");
  const std::string removed = member(insert(), "id");
  auto updated = call("PUT", eventsPath("primary", kept), kEventBody);
  ASSERT_EQ(updated.status, 200);
  ASSERT_EQ(call("DELETE", eventsPath("primary", removed)).status, 204);
  // A calendar whose id starts with a dot, and an id as long as a file name may be.
  const std::string dotted = member(insert(".team"), "id");
  const std::string longId(240, 'a');
  insert("primary",
         R"({"id":")" + longId +
             R"(","summary":"s","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})");

  sandbox.start();
  token = sandbox.token();
  EXPECT_EQ(call("GET", eventsPath(".team", dotted)).status, 200);
  EXPECT_EQ(call("GET", eventsPath("primary", longId)).status, 200);
  auto got = call("GET", eventsPath("primary", kept));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(parsed(got), parsed(updated));
  EXPECT_EQ(call("GET", eventsPath("primary", removed)).status, 410);
  auto next = call("PUT", eventsPath("primary", kept), kEventBody,
                   {{"If-Match", member(parsed(updated), "etag")}});
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(sequenceOf(parsed(next)), 2);
  auto listed = parsed(call("GET", eventsPath("primary")));
  EXPECT_EQ(listed.find("items")->asArray().size(), 2u);
}

TEST_F(Calendar, RefusedEventBodies) {
  const std::string id = member(insert(), "id");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", "{\"summary\":", 400, "Parse Error"},
      {"an array", "[]", 400, "Parse Error"},
      {"no end", R"({"start":{"date":"2024-05-01"}})", 400, "Missing end time."},
      {"no start", R"({"end":{"date":"2024-05-01"}})", 400, "Missing start time."},
      // ov-cli sends a timed start with a date-only end as two "date" members.
      {"date with a time",
       R"({"start":{"date":"2024-05-01T09:00:00"},"end":{"date":"2024-05-01"}})", 400,
       "Invalid start time."},
      {"no such day", R"({"start":{"date":"2024-02-30"},"end":{"date":"2024-03-01"}})", 400,
       "Invalid start time."},
      {"mixed kinds",
       R"({"start":{"date":"2024-05-01"},"end":{"dateTime":"2024-05-01T10:00:00Z"}})", 400,
       "Start and end times must either both be date or both be dateTime."},
      {"no zone",
       R"({"start":{"dateTime":"2024-05-01T09:00:00"},"end":{"dateTime":"2024-05-01T10:00:00Z"}})",
       400, "Missing time zone definition for start time."},
      {"ends before it starts",
       R"({"start":{"dateTime":"2024-05-01T10:00:00+02:00"},"end":{"dateTime":"2024-05-01T09:00:00+02:00"}})",
       400, "The specified time range is empty."},
      {"all-day of no length", R"({"start":{"date":"2024-05-01"},"end":{"date":"2024-05-01"}})",
       400, "The specified time range is empty."},
      {"offsets compared as instants",
       R"({"start":{"dateTime":"2024-05-01T10:00:00+02:00"},"end":{"dateTime":"2024-05-01T09:00:00Z"}})",
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [method, target] :
         {std::pair<std::string, std::string>{"POST", eventsPath("primary")},
          {"PUT", eventsPath("primary", id)}}) {
      auto r = call(method, target, c.body);
      EXPECT_EQ(r.status, c.status) << method << " " << r.body;
      if (c.status != 200) {
        EXPECT_EQ(errorMessage(r), c.message);
      }
    }
  }
  auto badId =
      call("POST", eventsPath("primary"),
           R"({"id":"UPPER_case","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})");
  EXPECT_EQ(badId.status, 400);
  auto duplicate =
      call("POST", eventsPath("primary"),
           R"({"id":")" + id + R"(","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})");
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(reasonOf(duplicate), "duplicate");
}

TEST(GoogleAuth, RefusalsInGooglesShape) {
  GoogleSandbox sandbox;
  const std::string calendarToken = sandbox.token(kCalendarScope);
  const std::string gmailToken = sandbox.token(kGmailScope);
  const std::string readToken = sandbox.token("https://www.googleapis.com/auth/calendar.readonly");
  const std::string mail = "{\"raw\":\"" + b64("To: a@example.com\r\n\r\nhi") + "\"}";
  struct Case {
    const char* name;
    std::string method, host, target, body;
    Headers headers;
    int status;
    std::string reason;
    std::string challenge;  // part of WWW-Authenticate; "" for none
  };
  const std::vector<Case> cases = {
      {"no token",
       "GET",
       kApi,
       eventsPath("primary", "abcdefg"),
       "",
       {},
       401,
       "required",
       "Bearer realm=\"https://accounts.google.com/\""},
      {"unknown token",
       "GET",
       kApi,
       eventsPath("primary", "abcdefg"),
       "",
       {{"Authorization", "Bearer ya29.made-up"}},
       401,
       "authError",
       "error=\"invalid_token\""},
      {"not a bearer",
       "GET",
       kApi,
       eventsPath("primary", "abcdefg"),
       "",
       {{"Authorization", "Basic " + calendarToken}},
       401,
       "authError",
       "invalid_token"},
      {"gmail token on calendar",
       "GET",
       kApi,
       eventsPath("primary", "abcdefg"),
       "",
       {{"Authorization", "Bearer " + gmailToken}},
       403,
       "insufficientPermissions",
       "insufficient_scope"},
      {"read-only token writes",
       "POST",
       kApi,
       eventsPath("primary"),
       kEventBody,
       {{"Authorization", "Bearer " + readToken}},
       403,
       "insufficientPermissions",
       "insufficient_scope"},
      {"read-only token reads",
       "GET",
       kApi,
       eventsPath("primary", "abcdefg"),
       "",
       {{"Authorization", "Bearer " + readToken}},
       404,
       "notFound",
       ""},
      {"calendar token sends mail",
       "POST",
       "gmail.googleapis.com",
       "/gmail/v1/users/me/messages/send",
       mail,
       {{"Authorization", "Bearer " + calendarToken}},
       403,
       "insufficientPermissions",
       "gmail.send"},
      {"no token sends mail",
       "POST",
       "gmail.googleapis.com",
       "/gmail/v1/users/me/messages/send",
       mail,
       {},
       401,
       "required",
       "Bearer"},
      {"unknown path",
       "GET",
       kApi,
       "/calendar/v3/users/me/calendarList",
       "",
       {{"Authorization", "Bearer " + calendarToken}},
       404,
       "notFound",
       ""},
      {"wrong method on an event",
       "POST",
       kApi,
       eventsPath("primary", "abcdefg"),
       "",
       {{"Authorization", "Bearer " + calendarToken}},
       405,
       "methodNotAllowed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sandbox.call(makeRequest(c.method, c.host, c.target, c.body, c.headers));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(reasonOf(r), c.reason);
    const std::string challenge(headerValue(r.headers, "WWW-Authenticate"));
    if (c.challenge.empty()) {
      EXPECT_TRUE(challenge.empty()) << challenge;
    } else {
      EXPECT_NE(challenge.find(c.challenge), std::string::npos) << challenge;
    }
    auto body = parsed(r);
    ASSERT_NE(body.find("error"), nullptr);
    EXPECT_EQ(body.find("error")->find("code")->asNumber(), c.status);
  }
}

TEST(GoogleFault, BodiesInGooglesShape) {
  GoogleSandbox sandbox;
  struct Case {
    int status;
    std::string message, reason, statusName;
  };
  for (const auto& c : std::vector<Case>{
           {429, "Rate Limit Exceeded", "rateLimitExceeded", "RESOURCE_EXHAUSTED"},
           {500, "Backend Error", "backendError", "INTERNAL"},
           {503, "The service is currently unavailable.", "backendError", "UNAVAILABLE"},
           {403, "The caller does not have permission", "forbidden", "PERMISSION_DENIED"},
           {502, "Bad Gateway", "backendError", "INTERNAL"},
       }) {
    SCOPED_TRACE(c.status);
    const Response r = sandbox.service().fault(c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(headerValue(r.headers, "Content-Type"), "application/json; charset=UTF-8");
    const json::Value body = parsed(r);
    const json::Value* error = body.find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->find("code")->asNumber(), c.status);
    EXPECT_EQ(member(*error, "message"), c.message);
    EXPECT_EQ(reasonOf(r), c.reason);
    EXPECT_EQ(member(error->find("errors")->asArray().front(), "domain"), "global");
    EXPECT_EQ(member(*error, "status"), c.statusName);
    // The same fault on Gmail's host; on Calendar's in Calendar's older form, without the
    // status name; and in the token endpoint's flat form there.
    EXPECT_EQ(sandbox.service().faultFor("gmail.googleapis.com", c.status).body, r.body);
    const Response calendar = sandbox.service().faultFor("www.googleapis.com", c.status);
    EXPECT_EQ(calendar.status, c.status);
    EXPECT_EQ(reasonOf(calendar), c.reason);
    EXPECT_EQ(calendar.body.rfind("{\n \"error\": {\n  \"errors\": [", 0), 0u) << calendar.body;
    EXPECT_EQ(calendar.body.find("\"status\""), std::string::npos) << calendar.body;
  }
  struct TokenCase {
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<TokenCase>{
           {500, R"({"error":"internal_failure"})"},
           {503, R"({"error":"internal_failure"})"},
           {429, R"({"error":"rate_limit_exceeded","error_description":"Rate Limit Exceeded"})"},
           {400, R"({"error":"invalid_request","error_description":"Bad Request"})"},
       }) {
    const Response r = sandbox.service().faultFor("oauth2.googleapis.com", c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(GoogleStatus, EventsAndMailsEscaped) {
  GoogleSandbox sandbox;
  const std::string token =
      sandbox.token(std::string(kCalendarScope) + " " + kGmailScope, "ab@example.com");
  auto created = sandbox.call(makeRequest(
      "POST", kApi, eventsPath("primary"),
      R"({"summary":"<script>x</script>","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"},)"
      R"("attendees":[{"email":"a@example.com"}]})",
      sandbox.bearer(token)));
  ASSERT_EQ(created.status, 200);
  auto sent =
      sandbox.call(makeRequest("POST", "gmail.googleapis.com", "/gmail/v1/users/me/messages/send",
                               "{\"raw\":\"" +
                                   b64("From: \"A & B\" <ab@example.com>\r\nTo: "
                                       "<to@example.com>\r\nSubject: Hi <b>\r\n\r\nx") +
                                   "\"}",
                               sandbox.bearer(token)));
  ASSERT_EQ(sent.status, 200) << sent.body;
  // Encoded words are shown decoded.
  auto encoded =
      sandbox.call(makeRequest("POST", "gmail.googleapis.com", "/gmail/v1/users/me/messages/send",
                               "{\"raw\":\"" +
                                   b64("To: x@example.com\r\nSubject: =?UTF-8?B?" +
                                       crypto::base64Encode("Grüße") + "?=  aus   Bonn\r\n\r\nx") +
                                   "\"}",
                               sandbox.bearer(token)));
  ASSERT_EQ(encoded.status, 200) << encoded.body;
  std::string html;
  sandbox.service().writeStatus(html);
  EXPECT_NE(
      html.find("<td>gmail-000002.eml</td><td></td><td>x@example.com</td><td>Grüße aus Bonn</td>"),
      std::string::npos)
      << html;
  EXPECT_EQ(html.rfind("<section id=\"service-google\">", 0), 0u);
  EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(
      html.find("<td>2024-05-01</td><td>2024-05-02</td><td>confirmed</td><td>0</td><td>1</td>"),
      std::string::npos)
      << html;
  EXPECT_NE(
      html.find("<td>gmail-000001.eml</td><td>&quot;A &amp; B&quot; &lt;ab@example.com&gt;</td>"),
      std::string::npos)
      << html;
  EXPECT_NE(html.find("Hi &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(html.find(token), std::string::npos);
}

TEST(GoogleTimes, DateTimeForms) {
  using google::parseDateTime;
  EXPECT_EQ(parseDateTime("2024-05-01T09:00:00Z")->seconds, 1714554000);
  EXPECT_EQ(parseDateTime("2024-05-01T11:00:00.123+02:00")->seconds, 1714554000);
  EXPECT_EQ(parseDateTime("2024-05-01T04:30:00-04:30")->seconds, 1714554000);
  EXPECT_FALSE(parseDateTime("2024-05-01T09:00:00")->hasOffset);
  for (const char* bad :
       {"2024-05-01", "2024-05-01T24:00:00Z", "2024-05-01T09:00Z", "2024-05-01T09:00:00+2:00",
        "2024-13-01T09:00:00Z", "2024-05-01T09:00:00.Z", "2024-05-01T09:00:00Zjunk"}) {
    EXPECT_FALSE(parseDateTime(bad).has_value()) << bad;
  }
  EXPECT_TRUE(google::parseDate("2024-02-29").has_value());
  EXPECT_FALSE(google::parseDate("2023-02-29").has_value());
  EXPECT_EQ(google::rfc3339(kStartTime), "2024-05-01T08:00:00.000Z");
}

}  // namespace
}  // namespace ov::sandbox::testing
