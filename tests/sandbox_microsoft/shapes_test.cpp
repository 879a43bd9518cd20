// The event resource as Graph answers it: every member of the published resource with Graph's
// defaults, times with seven fractional digits in the zone each answer is to use, and the
// refusals and limits of the real service.
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox/microsoft/graph_event_shape.h"
#include "sandbox_fixture.h"

namespace ov::sandbox::testing {
namespace {

const std::string kEvents = "/users/ann@example.com/events";

// ov-cli's create with a zone for each side.
std::string createBody(const std::string& start, const std::string& startZone,
                       const std::string& end, const std::string& endZone,
                       const std::string& more = "") {
  return R"({"attendees":[{"emailAddress":{"address":"bob@example.org"},"type":"required"}],)"
         R"("body":{"content":"Agenda\nand more","contentType":"Text"},)"
         R"("end":{"dateTime":")" +
         end + R"(","timeZone":")" + endZone + R"("},"location":{"displayName":"Room 1"},)" + more +
         R"("start":{"dateTime":")" + start + R"(","timeZone":")" + startZone +
         R"("},"subject":"Review"})";
}

const json::Value& types() {
  static const json::Value loaded = [] {
    std::ifstream in(std::string(OV_REFERENCE_DIR) + "/graph-v1-event-types.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::parse(ss.str());
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*(*v).find("types")) : json::Value();
  }();
  return loaded;
}

// The properties of a type with those of its bases.
json::Object propertiesOf(const std::string& name) {
  json::Object all;
  for (const json::Value* t = types().find(name); t != nullptr;) {
    for (const auto& [member, type] : t->find("properties")->asObject()) all[member] = type;
    const json::Value* base = t->find("base");
    t = base != nullptr ? types().find(base->asString()) : nullptr;
  }
  return all;
}

// `value` is of the published type: members known, enumerations in range, nulls only where
// allowed.
void validate(const json::Value& value, const std::string& type, bool nullable,
              const std::string& where) {
  if (value.isNull()) {
    EXPECT_TRUE(nullable) << where << " is null";
    return;
  }
  const std::string collection = "Collection(";
  if (type.rfind(collection, 0) == 0) {
    ASSERT_TRUE(value.isArray()) << where;
    const std::string item = type.substr(collection.size(), type.size() - collection.size() - 1);
    for (std::size_t i = 0; i < value.asArray().size(); ++i) {
      validate(value.asArray()[i], item, false, where + "[" + std::to_string(i) + "]");
    }
    return;
  }
  if (type == "Edm.String" || type == "Edm.DateTimeOffset" || type == "Edm.Date") {
    EXPECT_TRUE(value.isString()) << where;
  } else if (type == "Edm.Boolean") {
    EXPECT_TRUE(value.isBool()) << where;
  } else if (type == "Edm.Int32" || type == "Edm.Double") {
    EXPECT_TRUE(value.isNumber()) << where;
  } else if (const json::Value* t = types().find(type); t != nullptr) {
    if (t->find("kind")->asString() == "enum") {
      ASSERT_TRUE(value.isString()) << where;
      const auto& members = t->find("members")->asArray();
      EXPECT_NE(std::find(members.begin(), members.end(), value), members.end())
          << where << " = " << value.asString();
      return;
    }
    ASSERT_TRUE(value.isObject()) << where;
    const json::Object properties = propertiesOf(type);
    for (const auto& [name, member] : value.asObject()) {
      if (name.rfind("@odata.", 0) == 0) continue;
      const auto p = properties.find(name);
      EXPECT_NE(p, properties.end()) << where << "." << name << " is not in the published resource";
      if (p == properties.end()) continue;
      const json::Value* n = p->second.find("nullable");
      validate(member, p->second.find("type")->asString(), n == nullptr || n->asBool(),
               where + "." + name);
    }
  } else {
    ADD_FAILURE() << where << ": unknown type " << type;
  }
}

// Every member of the published event is there (but those of recurring events alone), and each
// has its type.
void expectPublishedEvent(const json::Value& event) {
  validate(event, "event", false, "event");
  for (const auto& [name, type] : propertiesOf("event")) {
    if (name == "originalStart" || name == "cancelledOccurrences") continue;
    EXPECT_NE(event.find(name), nullptr) << name << " is missing";
  }
}

TEST(GraphShapes, CreateAnswersEveryMemberInTheZoneGiven) {
  Sandbox sandbox;
  Response created = sandbox.graph("POST", kEvents,
                                   createBody("2027-05-01T09:00:00", "Europe/Madrid",
                                              "2027-05-01T10:00:00", "W. Europe Standard Time"));
  ASSERT_EQ(created.status, 201) << created.body;
  const json::Value e = parsed(created);
  expectPublishedEvent(e);
  const struct {
    const char* path;
    std::string want;
  } members[] = {
      {"start/dateTime", "2027-05-01T09:00:00.0000000"},
      {"start/timeZone", "Europe/Madrid"},
      {"end/dateTime", "2027-05-01T10:00:00.0000000"},
      {"end/timeZone", "W. Europe Standard Time"},
      {"originalStartTimeZone", "Europe/Madrid"},
      {"originalEndTimeZone", "W. Europe Standard Time"},
      {"body/contentType", "html"},
      {"bodyPreview", "Agenda and more"},
      {"location/displayName", "Room 1"},
      {"location/locationType", "default"},
      {"location/uniqueIdType", "private"},
      {"importance", "normal"},
      {"sensitivity", "normal"},
      {"showAs", "busy"},
      {"type", "singleInstance"},
      {"onlineMeetingProvider", "unknown"},
      {"responseStatus/response", "organizer"},
      {"responseStatus/time", "0001-01-01T00:00:00Z"},
      {"organizer/emailAddress/address", "ann@example.com"},
  };
  for (const auto& m : members) EXPECT_EQ(member(e, m.path), m.want) << m.path;
  const json::Value& attendee = e.find("attendees")->asArray().at(0);
  EXPECT_EQ(member(attendee, "status/response"), "none");
  EXPECT_EQ(member(attendee, "emailAddress/name"), "bob@example.org");
  EXPECT_NE(member(e, "body/content").find("<div>Agenda</div>"), std::string::npos);
  EXPECT_EQ(e.find("isOnlineMeeting")->asBool(), false);
  EXPECT_TRUE(e.find("seriesMasterId")->isNull());
  EXPECT_TRUE(e.find("categories")->asArray().empty());
  EXPECT_EQ(e.find("reminderMinutesBeforeStart")->asNumber(), 15);
}

// A read answers in UTC, or in the zone "Prefer: outlook.timezone" names (with the header
// Preference-Applied); an update answers in the zone of the request.
TEST(GraphShapes, ReadsInUtcUnlessAZoneIsPreferred) {
  Sandbox sandbox;
  const json::Value e = parsed(sandbox.graph(
      "POST", kEvents,
      createBody("2027-05-01T09:00:00", "Europe/Madrid", "2027-12-01T10:00:00", "Europe/Madrid")));
  const std::string path = kEvents + "/" + segment(member(e, "id"));

  const json::Value plain = parsed(sandbox.graph("GET", path));
  expectPublishedEvent(plain);
  EXPECT_EQ(member(plain, "start/dateTime"), "2027-05-01T07:00:00.0000000");
  EXPECT_EQ(member(plain, "start/timeZone"), "UTC");
  EXPECT_EQ(member(plain, "end/dateTime"), "2027-12-01T09:00:00.0000000");
  EXPECT_EQ(member(plain, "originalStartTimeZone"), "Europe/Madrid");

  const Response pacific =
      sandbox.graph("GET", path, "", {{"Prefer", "outlook.timezone=\"Pacific Standard Time\""}});
  EXPECT_EQ(member(parsed(pacific), "start/dateTime"), "2027-05-01T00:00:00.0000000");
  EXPECT_EQ(member(parsed(pacific), "start/timeZone"), "Pacific Standard Time");
  EXPECT_EQ(member(parsed(pacific), "end/dateTime"), "2027-12-01T01:00:00.0000000");
  EXPECT_EQ(headerValue(pacific.headers, "Preference-Applied"),
            "outlook.timezone=\"Pacific Standard Time\"");

  // $batch answers as a GET does, each call with its own Prefer header.
  const Response batch =
      sandbox.graph("POST", "/$batch",
                    R"({"requests":[{"id":"1","method":"GET","url":")" + path +
                        R"("},{"id":"2","method":"GET","url":")" + path +
                        R"(","headers":{"Prefer":"outlook.timezone=\"Asia/Tokyo\""}}]})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  const json::Value answers = parsed(batch);
  for (const auto& r : answers.find("responses")->asArray()) {
    const json::Value& body = *r.find("body");
    expectPublishedEvent(body);
    EXPECT_EQ(member(body, "start/dateTime"), member(r, "id") == "1"
                                                  ? "2027-05-01T07:00:00.0000000"
                                                  : "2027-05-01T16:00:00.0000000");
  }

  const Response patched = sandbox.graph(
      "PATCH", path, R"({"start":{"dateTime":"2027-05-01T08:00:00","timeZone":"UTC"}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  expectPublishedEvent(parsed(patched));
  EXPECT_EQ(member(parsed(patched), "start/dateTime"), "2027-05-01T08:00:00.0000000");
  EXPECT_EQ(member(parsed(patched), "start/timeZone"), "UTC");
  EXPECT_EQ(member(parsed(patched), "originalStartTimeZone"), "UTC");
}

TEST(GraphShapes, RefusalsAsGraphWordsThem) {
  Sandbox sandbox;
  const struct {
    const char* name;
    std::string body;
    std::string code, message;
  } cases[] = {
      {"unknown zone",
       createBody("2027-05-01T09:00:00", "Mars/Olympus", "2027-05-01T10:00:00", "UTC"),
       "TimeZoneNotSupportedException",
       "A valid TimeZone value must be specified. The following TimeZone value is not "
       "supported: 'Mars/Olympus'."},
      {"empty zone", createBody("2027-05-01T09:00:00", "UTC", "2027-05-01T10:00:00", ""),
       "TimeZoneNotSupportedException",
       "A valid TimeZone value must be specified. The following TimeZone value is not "
       "supported: ''."},
      {"ends before it starts",
       createBody("2027-05-01T10:00:00", "UTC", "2027-05-01T11:00:00", "Europe/Madrid"),
       "ErrorCalendarEndDateIsEarlierThanStartDate", "The end date occurs before the start date."},
      {"not a date", createBody("2027-05-01T09:00:00", "UTC", "tomorrow", "UTC"),
       "UnableToDeserializePostBody",
       "Cannot convert the literal 'tomorrow' to the expected type 'Edm.DateTimeOffset'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = sandbox.graph("POST", kEvents, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(member(parsed(r), "error/code"), c.code);
    EXPECT_EQ(member(parsed(r), "error/message"), c.message);
  }
  // An id that cannot be one of Graph's is malformed, not missing.
  const Response malformed = sandbox.graph("GET", kEvents + "/not-an-id");
  EXPECT_EQ(malformed.status, 400) << malformed.body;
  EXPECT_EQ(member(parsed(malformed), "error/code"), "ErrorInvalidIdMalformed");
  EXPECT_EQ(member(parsed(malformed), "error/message"), "Id is malformed.");
}

// A create that repeats a transactionId gets the event the first one made.
TEST(GraphShapes, TransactionIdMakesACreateIdempotent) {
  Sandbox sandbox;
  const std::string body = createBody("2027-05-01T09:00:00", "UTC", "2027-05-01T10:00:00", "UTC",
                                      R"("transactionId":"booking-42",)");
  const Response first = sandbox.graph("POST", kEvents, body);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(member(parsed(first), "transactionId"), "booking-42");
  const Response again = sandbox.graph("POST", kEvents, body);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(member(parsed(again), "id"), member(parsed(first), "id"));
  const Response other =
      sandbox.graph("POST", kEvents,
                    createBody("2027-05-01T09:00:00", "UTC", "2027-05-01T10:00:00", "UTC",
                               R"("transactionId":"booking-43",)"));
  EXPECT_NE(member(parsed(other), "id"), member(parsed(first), "id"));
  EXPECT_EQ(parsed(sandbox.graph("GET", kEvents)).find("value")->asArray().size(), 2u);
}

// Graph's mailbox concurrency: four requests of one application to one mailbox at once; a fifth
// gets 429 with Retry-After and Graph's body, another mailbox is not affected, and off, nothing
// is refused.
TEST(GraphLimits, FiveConcurrentRequestsToOneMailbox) {
  for (const int limit : {4, 0}) {
    SCOPED_TRACE(limit);
    ServiceLimits limits;
    limits.graphConcurrency = limit;
    Sandbox sandbox("{}", limits);
    const std::string token = sandbox.token();
    auto request = [&](const std::string& user) {
      return makeRequest("graph.microsoft.com", "GET", "/v1.0/users/" + user + "/events", "",
                         {{"Authorization", "Bearer " + token}});
    };
    std::vector<Admission> inFlight;
    for (int i = 0; i < 4; ++i) {
      inFlight.push_back(sandbox.service->admit(request("ann@example.com")));
      EXPECT_FALSE(inFlight.back().refused.has_value());
    }
    Admission fifth = sandbox.service->admit(request("ANN@example.com"));
    EXPECT_FALSE(sandbox.service->admit(request("bob@example.com")).refused.has_value());
    if (limit == 0) {
      EXPECT_FALSE(fifth.refused.has_value());
      continue;
    }
    ASSERT_TRUE(fifth.refused.has_value());
    EXPECT_EQ(fifth.refused->status, 429);
    EXPECT_FALSE(headerValue(fifth.refused->headers, "Retry-After").empty());
    EXPECT_EQ(member(parsed(*fifth.refused), "error/code"), "ApplicationThrottled");
    EXPECT_EQ(member(parsed(*fifth.refused), "error/message"),
              "Application is over its MailboxConcurrency limit.");
    // One answer sent frees a place.
    inFlight.pop_back();
    EXPECT_FALSE(sandbox.service->admit(request("ann@example.com")).refused.has_value());
  }
}

// A $batch counts against each mailbox its calls name, once, and against no other: batches for
// five different mailboxes run at once, and one that names a full mailbox waits its turn.
TEST(GraphLimits, ABatchCountsAgainstTheMailboxesItsCallsName) {
  ServiceLimits limits;
  limits.graphConcurrency = 4;
  Sandbox sandbox("{}", limits);
  const std::string token = sandbox.token();
  const Headers auth = {{"Authorization", "Bearer " + token}};
  auto batch = [&](const std::vector<std::string>& users) {
    std::string body = R"({"requests":[)";
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (i > 0) body += ",";
      body += R"({"id":")" + std::to_string(i + 1) + R"(","method":"GET","url":"/users/)" +
              users[i] + R"(/events?$top=1"})";
    }
    body += "]}";
    return makeRequest(
        "graph.microsoft.com", "POST", "/v1.0/$batch", body,
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  };
  auto direct = [&](const std::string& user) {
    return makeRequest("graph.microsoft.com", "GET", "/v1.0/users/" + user + "/events", "", auth);
  };
  std::vector<Admission> inFlight;
  for (const char* user :
       {"a@x.example", "b@x.example", "c@x.example", "d@x.example", "e@x.example"}) {
    inFlight.push_back(sandbox.service->admit(batch({user})));
    EXPECT_FALSE(inFlight.back().refused.has_value()) << user;
  }
  // Three more calls of one batch to one mailbox count once: "a" has two places left.
  inFlight.push_back(sandbox.service->admit(batch({"a@x.example", "A@x.example", "a@x.example"})));
  EXPECT_FALSE(inFlight.back().refused.has_value());
  for (int i = 0; i < 2; ++i) {
    inFlight.push_back(sandbox.service->admit(direct("a@x.example")));
    EXPECT_FALSE(inFlight.back().refused.has_value()) << i;
  }
  // "a" is full now: a batch that also names it is refused as a whole and counts for "b" neither.
  const Admission refused = sandbox.service->admit(batch({"b@x.example", "a@x.example"}));
  ASSERT_TRUE(refused.refused.has_value());
  EXPECT_EQ(refused.refused->status, 429);
  EXPECT_EQ(member(parsed(*refused.refused), "error/message"),
            "Application is over its MailboxConcurrency limit.");
  EXPECT_TRUE(sandbox.service->admit(direct("A@X.example")).refused.has_value());
  for (int i = 0; i < 3; ++i) {
    inFlight.push_back(sandbox.service->admit(direct("b@x.example")));
    EXPECT_FALSE(inFlight.back().refused.has_value()) << i;
  }
  // A batch whose calls name no mailbox, or that Graph refuses whole, is not counted.
  EXPECT_FALSE(sandbox.service->admit(batch({})).refused.has_value());
  // Answering the batch of "a" alone frees a place there.
  inFlight.erase(inFlight.begin());
  EXPECT_FALSE(sandbox.service->admit(direct("a@x.example")).refused.has_value());
}

TEST(GraphLimits, RequestsPerMailboxInAWindow) {
  ServiceLimits limits;
  limits.graphRequests = 3;
  limits.graphRateWindowSeconds = 600;
  Sandbox sandbox("{}", limits);
  const std::string token = sandbox.token();
  const Request r = makeRequest("graph.microsoft.com", "GET", "/v1.0/users/ann@example.com/events",
                                "", {{"Authorization", "Bearer " + token}});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sandbox.service->admit(r).refused.has_value());
  const Admission refused = sandbox.service->admit(r);
  ASSERT_TRUE(refused.refused.has_value());
  EXPECT_EQ(refused.refused->status, 429);
  EXPECT_EQ(headerValue(refused.refused->headers, "Retry-After"), "600");
  EXPECT_EQ(member(parsed(*refused.refused), "error/code"), "ApplicationThrottled");
  sandbox.clock += 600;
  EXPECT_FALSE(sandbox.service->admit(r).refused.has_value());
}

}  // namespace
}  // namespace ov::sandbox::testing
