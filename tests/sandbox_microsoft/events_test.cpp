// Graph's calendar events: create, get, PATCH and delete as ov-cli sends them, kept in the state
// folder across a restart.
#include "sandbox_fixture.h"

namespace ov::sandbox::testing {
namespace {

// A user whose name needs encoding in a path, as ov-cli encodes it.
const std::string kUser = "Ann Lee/ops@example.org";
const std::string kEvents = "/users/" + segment(kUser) + "/events";

// The body ov-cli's create writes: members in byte order, compact.
const std::string kCreateBody =
    R"({"attendees":[{"emailAddress":{"address":"bob@example.org"},"type":"required"}],)"
    R"("body":{"content":"Agenda","contentType":"Text"},)"
    R"("end":{"dateTime":"2027-01-20T11:00:00","timeZone":"UTC"},)"
    R"("location":{"displayName":"Room 1"},)"
    R"("start":{"dateTime":"2027-01-20T10:00:00","timeZone":"UTC"},"subject":"Review"})";

std::string eventFile(const std::string& user, const std::string& id) {
  return "microsoft/users/" + safeName(user) + "/events/" + safeName(id) + ".json";
}

TEST(MicrosoftEvents, LifeCycleFromCreateToNotFound) {
  Sandbox sandbox;
  Response created = sandbox.graph("POST", kEvents, kCreateBody);
  ASSERT_EQ(created.status, 201) << created.body;
  const json::Value event = parsed(created);
  const std::string id = member(event, "id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(member(event, "subject"), "Review");
  // Times with seven fractional digits, a text body as the HTML Graph keeps.
  EXPECT_EQ(member(event, "start/dateTime"), "2027-01-20T10:00:00.0000000");
  EXPECT_EQ(member(event, "body/contentType"), "html");
  EXPECT_NE(member(event, "body/content").find("<div>Agenda</div>"), std::string::npos);
  EXPECT_EQ(member(event, "bodyPreview"), "Agenda");
  EXPECT_EQ(member(event, "location/displayName"), "Room 1");
  EXPECT_EQ(event.find("attendees")->asArray().size(), 1u);
  EXPECT_EQ(member(event, "createdDateTime"), "2027-01-15T08:00:00.0000000Z");
  EXPECT_EQ(member(event, "lastModifiedDateTime"), "2027-01-15T08:00:00.0000000Z");
  EXPECT_EQ(member(event, "@odata.etag"), "W/\"" + member(event, "changeKey") + "\"");
  EXPECT_FALSE(member(event, "changeKey").empty());
  EXPECT_EQ(member(event, "iCalUId").size(), 72u);
  EXPECT_NE(member(event, "webLink").find("itemid="), std::string::npos);
  EXPECT_EQ(member(event, "@odata.context"),
            "https://graph.microsoft.com/v1.0/$metadata#users('Ann Lee/ops%40example.org')/events/"
            "$entity");
  // Stored as the resource Graph gave, under the user and the id.
  const auto stored = sandbox.file(eventFile("ann lee/ops@example.org", id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*json::parse(*stored), event);

  const std::string path = kEvents + "/" + segment(id);
  Response got = sandbox.graph("GET", path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(parsed(got), event);
  // A mailbox is named without regard to case.
  EXPECT_EQ(
      sandbox
          .graph("GET", "/users/" + segment("ANN LEE/OPS@EXAMPLE.ORG") + "/events/" + segment(id))
          .status,
      200);

  sandbox.clock += 60;
  Response patched =
      sandbox.graph("PATCH", path, R"({"location":{"displayName":"Room 2"},"subject":"Moved"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  const json::Value after = parsed(patched);
  EXPECT_EQ(member(after, "subject"), "Moved");
  EXPECT_EQ(member(after, "location/displayName"), "Room 2");
  EXPECT_EQ(member(after, "start/dateTime"), "2027-01-20T10:00:00.0000000");
  EXPECT_EQ(member(after, "id"), id);
  EXPECT_EQ(member(after, "createdDateTime"), "2027-01-15T08:00:00.0000000Z");
  EXPECT_EQ(member(after, "lastModifiedDateTime"), "2027-01-15T08:01:00.0000000Z");
  EXPECT_NE(member(after, "changeKey"), member(event, "changeKey"));
  EXPECT_NE(member(after, "@odata.etag"), member(event, "@odata.etag"));
  EXPECT_EQ(parsed(sandbox.graph("GET", path)), after);

  Response deleted = sandbox.graph("DELETE", path);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(sandbox.file(eventFile("ann lee/ops@example.org", id)));
  for (const auto& [method, body] :
       {std::pair{"GET", ""}, {"PATCH", R"({"subject":"x"})"}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    Response gone = sandbox.graph(method, path, body);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(member(parsed(gone), "error/code"), "ErrorItemNotFound");
    EXPECT_EQ(member(parsed(gone), "error/message"),
              "The specified object was not found in the store.");
  }
}

TEST(MicrosoftEvents, IfMatchGuardsAgainstAStaleVersion) {
  Sandbox sandbox;
  const json::Value event = parsed(sandbox.graph("POST", kEvents, kCreateBody));
  const std::string path = kEvents + "/" + segment(member(event, "id"));
  const std::string first = member(event, "@odata.etag");
  ASSERT_EQ(sandbox.graph("PATCH", path, R"({"subject":"Two"})", {{"If-Match", first}}).status,
            200);
  Response stale = sandbox.graph("PATCH", path, R"({"subject":"Three"})", {{"If-Match", first}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(member(parsed(stale), "error/code"), "ErrorIrresolvableConflict");
  EXPECT_EQ(sandbox.graph("DELETE", path, "", {{"If-Match", first}}).status, 412);
  EXPECT_EQ(member(parsed(sandbox.graph("GET", path)), "subject"), "Two");
  EXPECT_EQ(sandbox.graph("DELETE", path, "", {{"If-Match", "*"}}).status, 204);
}

TEST(MicrosoftEvents, SelectGivesTheMembersAskedFor) {
  Sandbox sandbox;
  const json::Value event = parsed(sandbox.graph("POST", kEvents, kCreateBody));
  Response r = sandbox.graph(
      "GET", kEvents + "/" + segment(member(event, "id")) + "?%24select=subject,START");
  ASSERT_EQ(r.status, 200);
  const json::Value picked = parsed(r);
  ASSERT_TRUE(picked.isObject());
  EXPECT_EQ(picked.asObject().size(), 5u) << r.body;  // with id, @odata.context and @odata.etag
  EXPECT_EQ(member(picked, "subject"), "Review");
  EXPECT_EQ(member(picked, "start/dateTime"), "2027-01-20T10:00:00.0000000");
  EXPECT_EQ(picked.find("end"), nullptr);
}

TEST(MicrosoftEvents, RestartLoadsTheStoredEvents) {
  Sandbox sandbox;
  const json::Value kept = parsed(sandbox.graph("POST", kEvents, kCreateBody));
  const json::Value other =
      parsed(sandbox.graph("POST", "/users/bob@example.org/events", R"({"subject":"Other"})"));
  const std::string keptPath = kEvents + "/" + segment(member(kept, "id"));
  const json::Value patched = parsed(sandbox.graph("PATCH", keptPath, R"({"subject":"Moved"})"));
  const json::Value gone = parsed(sandbox.graph("POST", kEvents, kCreateBody));
  ASSERT_EQ(sandbox.graph("DELETE", kEvents + "/" + segment(member(gone, "id"))).status, 204);

  sandbox.start();
  sandbox.bearer.clear();  // tokens do not survive a restart
  EXPECT_EQ(parsed(sandbox.graph("GET", keptPath)), patched);
  EXPECT_EQ(
      parsed(sandbox.graph("GET", "/users/bob@example.org/events/" + segment(member(other, "id")))),
      other);
  EXPECT_EQ(sandbox.graph("GET", kEvents + "/" + segment(member(gone, "id"))).status, 404);
  const json::Value list = parsed(sandbox.graph("GET", kEvents));
  ASSERT_NE(list.find("value"), nullptr);
  EXPECT_EQ(list.find("value")->asArray().size(), 1u);
}

TEST(MicrosoftEvents, RefusalsInGraphsShape) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"body not JSON", "POST", kEvents, "{\"subject\":", 400, "BadRequest"},
      {"empty body", "POST", kEvents, "", 400, "BadRequest"},
      {"body an array", "POST", kEvents, "[]", 400, "BadRequest"},
      {"subject a number", "POST", kEvents, R"({"subject":5})", 400, "RequestBodyRead"},
      {"start a string", "POST", kEvents, R"({"start":"2027-01-20"})", 400, "RequestBodyRead"},
      {"start without dateTime", "POST", kEvents, R"({"start":{"timeZone":"UTC"}})", 400,
       "RequestBodyRead"},
      {"isAllDay a string", "POST", kEvents, R"({"isAllDay":"yes"})", 400, "RequestBodyRead"},
      {"unknown event", "GET", kEvents + "/AAMkAnothere", "", 404, "ErrorItemNotFound"},
      {"unknown event, PATCH", "PATCH", kEvents + "/AAMkAnothere", R"({"subject":"x"})", 404,
       "ErrorItemNotFound"},
      {"PUT on events", "PUT", kEvents, R"({"subject":"x"})", 405, "BadRequest"},
      {"DELETE on the collection", "DELETE", kEvents, "", 405, "BadRequest"},
      {"unknown segment", "GET", "/users/ann@example.org/contacts", "", 404, "ResourceNotFound"},
      {"below an event", "GET", kEvents + "/AAMk/instances", "", 404, "ResourceNotFound"},
      {"no user", "GET", "/users", "", 404, "ResourceNotFound"},
      {"me without a signed-in user", "GET", "/me/events", "", 400, "BadRequest"},
      {"broken escape", "GET", "/users/ann%G0/events", "", 400, "BadRequest"},
  };
  Sandbox sandbox;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = sandbox.graph(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json::Value body = parsed(r);
    EXPECT_EQ(member(body, "error/code"), c.code);
    EXPECT_FALSE(member(body, "error/message").empty());
    EXPECT_FALSE(member(body, "error/innerError/date").empty());
  }
  // Another version than v1.0 or beta, and nothing was stored by any of the refusals.
  Response version = sandbox.send(makeRequest("graph.microsoft.com", "GET", "/v2.0/users/a/events",
                                              "", {{"Authorization", "Bearer " + sandbox.bearer}}));
  EXPECT_EQ(version.status, 404);
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "microsoft/users"));
}

TEST(MicrosoftEvents, ServerMembersAreNotTakenFromTheClient) {
  Sandbox sandbox;
  const json::Value event = parsed(
      sandbox.graph("POST", kEvents, R"({"id":"../../x","changeKey":"mine","subject":"S"})"));
  EXPECT_NE(member(event, "id"), "../../x");
  EXPECT_NE(member(event, "changeKey"), "mine");
  const std::string path = kEvents + "/" + segment(member(event, "id"));
  const json::Value patched = parsed(sandbox.graph("PATCH", path, R"({"id":"other"})"));
  EXPECT_EQ(member(patched, "id"), member(event, "id"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "x.json"));
}

}  // namespace
}  // namespace ov::sandbox::testing
