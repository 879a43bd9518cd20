// The four single-event Calendar operations against local fakes of Google's token endpoint and
// Calendar API: every check in its order, the exact requests, and the printed lines.
#include "services/gcalendar/gcalendar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "support/google_service_test.h"
#include "support/test_support.h"

namespace {

using ov::fakes::FakeServer;
using ov::fakes::RecordedRequest;
using ov::fakes::Reply;
using ov::json::Value;
using namespace ov::services;

using ov::testing::jsonString;
using ov::testing::readFixture;
using ov::testing::reply;

constexpr const char* kToken = "ya29.TOKEN-THAT-MUST-NOT-LEAK";

class CalendarTest : public ov::testing::GoogleServiceTest {
 protected:
  CalendarTest() : GoogleServiceTest(kToken) {}

  // `dataText` is JSON text; "$KEY" stands for the key file's path.
  std::string run(const std::string& action, const std::string& dataText) {
    // Each run has a secret set of its own, as each command of the front end has.
    ctx_.secrets = std::make_shared<ov::services::Secrets>();
    GCalendarService service = NewGCalendarService(ctx_);
    const Value d = parseWithKey(dataText);
    if (action == "createEvent") return ov::cli::JsonResult(service.CreateEvent(d), *ctx_.secrets);
    if (action == "modifyEvent") return ov::cli::JsonResult(service.ModifyEvent(d), *ctx_.secrets);
    if (action == "deleteEvent") return ov::cli::JsonResult(service.DeleteEvent(d), *ctx_.secrets);
    return ov::cli::JsonResult(service.GetEvent(d), *ctx_.secrets);
  }

  void answerEvent(const std::string& method, const std::string& path, const std::string& body,
                   int status = 200) {
    api_.on(method, path, [body, status](const RecordedRequest&) { return reply(status, body); });
  }
};

std::string failed(const std::string& message) {
  return "{\"success\":false,\"message\":\"" + message + "\"}\n";
}

TEST_F(CalendarTest, ChecksComeInOrderAndStopBeforeAnyRequest) {
  struct Case {
    const char* action;
    const char* data;
    std::string line;
  };
  const std::string keyPathMsg = "jsonPrivateKeyPath is required and must be a non-empty string";
  const std::vector<Case> cases = {
      {"createEvent", "[1]", failed("Invalid event data format")},
      {"getEvent", "null", failed("Invalid event data format")},
      {"createEvent", "{}", failed(keyPathMsg)},
      {"deleteEvent", "{\"jsonPrivateKeyPath\":\"\",\"eventID\":\"e\"}", failed(keyPathMsg)},
      {"modifyEvent", "{\"jsonPrivateKeyPath\":7}", failed(keyPathMsg)},
      {"getEvent", "{\"jsonPrivateKey\":{\"private_key\":\"x\"}}", failed(keyPathMsg)},
      {"createEvent", "{\"jsonPrivateKeyPath\":\"$KEY\"}",
       failed("summary is required and must be a non-empty string")},
      {"createEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\" \"}",
       failed("start is required and must be a non-empty string")},
      {"createEvent",
       "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"2024-05-01\"}",
       failed("end is required and must be a non-empty string")},
      {"createEvent",
       "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"a\",\"end\":\"b\","
       "\"attendees\":null}",
       failed("attendees must be an array of email strings")},
      {"createEvent",
       "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"a\",\"end\":\"b\","
       "\"attendees\":\"a@x\"}",
       failed("attendees must be an array of email strings")},
      {"createEvent",
       "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"a\",\"end\":\"b\","
       "\"attendees\":[\"a@x\",\"\"]}",
       failed("attendees must be an array of non-empty email strings")},
      {"createEvent",
       "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"a\",\"end\":\"b\","
       "\"attendees\":[{\"email\":\"a@x\"}]}",
       failed("attendees must be an array of non-empty email strings")},
      {"createEvent",
       "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"a\",\"end\":\"b\","
       "\"eventStatus\":\"busy\"}",
       failed("Invalid eventStatus value")},
      {"getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":5}",
       failed("eventID is required and must be a non-empty string")},
      {"deleteEvent", "{\"jsonPrivateKeyPath\":\"$KEY\"}",
       failed("eventID is required and must be a non-empty string")},
      {"modifyEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"\"}",
       failed("eventID is required and must be a non-empty string")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.action, c.data), c.line) << c.action << " " << c.data;
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_TRUE(token_.requests().empty());
}

TEST_F(CalendarTest, KeyFileFailures) {
  const auto missing = run("getEvent", "{\"jsonPrivateKeyPath\":\"/nonexistent/key.json\"}");
  EXPECT_EQ(
      missing.rfind("{\"success\":false,\"message\":\"failed to read jsonPrivateKeyPath: ", 0), 0u)
      << missing;

  const auto directory =
      run("getEvent", "{\"jsonPrivateKeyPath\":" + jsonString(dir_.path().string()) + "}");
  EXPECT_EQ(
      directory.rfind("{\"success\":false,\"message\":\"failed to read jsonPrivateKeyPath: ", 0),
      0u)
      << directory;

  const std::vector<std::string> notKeyFiles = {
      "not json at all",
      "{\"type\":\"authorized_user\",\"client_email\":\"x\"}",
      "{\"type\":\"service_account\",\"client_email\":5}",
      "[\"service_account\"]",
      std::string(1 << 20, '\x9c'),
  };
  for (const auto& content : notKeyFiles) {
    dir_.write("key.json", content);
    const auto line = run("getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e\"}");
    EXPECT_EQ(
        line.rfind("{\"success\":false,\"message\":\"unable to parse client secret file: ", 0), 0u)
        << line.substr(0, 200);
    EXPECT_LT(line.size(), 1000u);
  }
  EXPECT_TRUE(token_.requests().empty());

  // Past 1 MiB nothing is a key file, and an endless source must not make the run grow.
  dir_.write("key.json", std::string((1 << 20) + 1, '{'));
  for (const std::string& path : {keyPath(), std::string("/dev/zero")}) {
    EXPECT_EQ(run("getEvent", "{\"jsonPrivateKeyPath\":" + jsonString(path) + "}"),
              failed("failed to read jsonPrivateKeyPath: read " + path +
                     ": larger than the limit of 1 MiB"));
  }
}

TEST_F(CalendarTest, CreateAllDayEvent) {
  answerEvent("POST", "/calendar/v3/calendars/primary/events",
              "{\"id\":\"ev1\",\"summary\":\"Team\",\"start\":{\"date\":\"2024-05-01\"},"
              "\"end\":{\"date\":\"2024-05-02\"},\"status\":\"confirmed\"}");
  const auto line =
      run("createEvent",
          "{\"jsonPrivateKeyPath\":\"$KEY\",\"calendarId\":\"\",\"summary\":\"Team\","
          "\"start\":\"2024-05-01\",\"end\":\"2024-05-02\",\"startTimeZone\":\"Europe/Berlin\","
          "\"attendees\":[\"b@x.org\",\"a@x.org\",\"b@x.org\"],\"eventStatus\":\"Tentative\","
          "\"transparency\":\"Whatever\",\"sendUpdates\":\"ExternalOnly\","
          "\"notifyAttendees\":false}");
  EXPECT_EQ(line,
            "{\"success\":true,\"message\":\"Event created successfully\",\"answer\":{"
            "\"end\":{\"date\":\"2024-05-02\"},\"id\":\"ev1\",\"start\":{\"date\":\"2024-05-01\"},"
            "\"status\":\"confirmed\",\"summary\":\"Team\"}}\n");
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/calendar/v3/calendars/primary/events");
  EXPECT_EQ(r.query, "alt=json&prettyPrint=false&sendUpdates=externalonly");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      "{\"attendees\":[{\"email\":\"b@x.org\"},{\"email\":\"a@x.org\"},{\"email\":\"b@x.org\"}],"
      "\"end\":{\"date\":\"2024-05-02\"},\"start\":{\"date\":\"2024-05-01\"},"
      "\"status\":\"tentative\",\"summary\":\"Team\",\"transparency\":\"Whatever\"}");
}

TEST_F(CalendarTest, CreateTimedEventKeepsZoneSpacesAndDropsBlankZones) {
  answerEvent("POST", "/calendar/v3/calendars/room%2B1@example.com/events", "{\"id\":\"e\"}");
  const auto line = run("createEvent",
                        "{\"jsonPrivateKeyPath\":\"$KEY\",\"calendarId\":\"room+1@example.com\","
                        "\"summary\":\"S <&>\",\"description\":\"d\",\"location\":\"L\","
                        "\"start\":\"2024-05-01T09:00:00\",\"end\":\"2024-05-01T10:00:00\","
                        "\"startTimeZone\":\" \\t \",\"endTimeZone\":\" Europe/Berlin \","
                        "\"notifyAttendees\":\"FALSE\"}");
  EXPECT_EQ(
      line,
      "{\"success\":true,\"message\":\"Event created successfully\",\"answer\":{\"id\":\"e\"}}\n");
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "alt=json&prettyPrint=false&sendUpdates=none");
  EXPECT_EQ(requests[0].body,
            "{\"description\":\"d\",\"end\":{\"dateTime\":\"2024-05-01T10:00:00\",\"timeZone\":\" "
            "Europe/Berlin \"},\"location\":\"L\",\"start\":{\"dateTime\":\"2024-05-01T09:00:00\"},"
            "\"summary\":\"S \\u003c\\u0026\\u003e\"}");
}

TEST_F(CalendarTest, CreateWithOnlyOneTimedTextSendsBothAsDates) {
  answerEvent("POST", "/calendar/v3/calendars/primary/events", "{}");
  run("createEvent",
      "{\"jsonPrivateKeyPath\":\"$KEY\",\"calendarId\":42,\"summary\":\"s\","
      "\"start\":\"2024-05-01T09:00:00\",\"end\":\"2024-05-01\",\"endTimeZone\":\"UTC\"}");
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "{\"end\":{\"date\":\"2024-05-01\"},\"start\":{\"date\":\"2024-05-01T09:00:00\"},"
            "\"summary\":\"s\"}");
}

// ---- a create that can be sent again: the event id of the caller's choosing ----

constexpr const char* kDuplicate =
    "{\"error\":{\"errors\":[{\"domain\":\"global\",\"reason\":\"duplicate\",\"message\":\"The "
    "requested identifier already exists.\"}],\"code\":409,\"message\":\"The requested "
    "identifier already exists.\"}}";

std::string createWithId(const std::string& idJson, const std::string& more = "") {
  return "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"2024-05-01\","
         "\"end\":\"2024-05-02\"" +
         more + ",\"eventID\":" + idJson + "}";
}

TEST_F(CalendarTest, AChosenEventIdIsCheckedBeforeAnyRequestAfterTheOtherKeys) {
  const std::string refused =
      failed("eventID must be 5 to 1024 characters, each a lower-case letter a-v or a digit 0-9");
  struct Case {
    std::string data;
    std::string line;
  };
  const std::vector<Case> cases = {
      {createWithId("\"abcd\""), refused},                            // too short
      {createWithId("\"" + std::string(1025, 'a') + "\""), refused},  // too long
      {createWithId("\"abcdw\""), refused},                           // past v
      {createWithId("\"ABCDE\""), refused},                           // upper case
      {createWithId("\"abc-de\""), refused},
      {createWithId("\"abc de\""), refused},
      {createWithId("\"abcd\xC3\xA9\""), refused},  // five characters, one outside the alphabet
      {createWithId("\"abcde/..\""), refused},
      // The keys the action had before come first.
      {createWithId("\"x\"", ",\"eventStatus\":\"busy\""), failed("Invalid eventStatus value")},
      {createWithId("\"x\"", ",\"attendees\":7"),
       failed("attendees must be an array of email strings")},
      {"{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"x\"}",
       failed("summary is required and must be a non-empty string")},
  };
  for (const auto& c : cases) EXPECT_EQ(run("createEvent", c.data), c.line) << c.data;
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_TRUE(token_.requests().empty());
}

TEST_F(CalendarTest, AChosenEventIdIsSentAsTheEventsId) {
  answerEvent("POST", "/calendar/v3/calendars/primary/events", "{\"id\":\"echo\"}");
  const std::string longest = "0123456789abcdefghijklmnopqrstuv" + std::string(992, 'v');
  struct Case {
    std::string id;    // the data key, as JSON
    std::string sent;  // the request body's "id" member, or empty for none
  };
  const std::vector<Case> cases = {
      {"\"abcde\"", ",\"id\":\"abcde\""},
      {"\"" + longest + "\"", ",\"id\":\"" + longest + "\""},
      {"\"0r5a9v01\"", ",\"id\":\"0r5a9v01\""},
      // Absent as any data key is: not a string, or empty. Nothing changes then.
      {"\"\"", ""},
      {"12345", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    const auto before = api_.requests().size();
    EXPECT_EQ(run("createEvent", createWithId(c.id)),
              "{\"success\":true,\"message\":\"Event created successfully\",\"answer\":{\"id\":"
              "\"echo\"}}\n")
        << c.id;
    const auto requests = api_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.id;
    EXPECT_EQ(requests.back().body, "{\"end\":{\"date\":\"2024-05-02\"}" + c.sent +
                                        ",\"start\":{\"date\":\"2024-05-01\"},\"summary\":\"s\"}");
  }
}

TEST_F(CalendarTest, AChosenIdThatExistsIsReadOnceAndPrintedAsCreated) {
  const std::string path = "/calendar/v3/calendars/room%2B1@example.com/events";
  const std::string data =
      createWithId("\"booking0001\"", ",\"calendarId\":\"room+1@example.com\"");
  const std::string event =
      "{\"id\":\"booking0001\",\"summary\":\"s\",\"status\":\"confirmed\",\"x-not-in-schema\":1}";
  struct Case {
    const char* what;
    int readStatus;
    std::string readBody;
    std::string line;  // the whole line, or how it begins
  };
  const std::vector<Case> cases = {
      {"the read succeeds", 200, event,
       "{\"success\":true,\"message\":\"Event created successfully\",\"answer\":{\"id\":"
       "\"booking0001\",\"status\":\"confirmed\",\"summary\":\"s\"}}\n"},
      {"the read is refused", 404,
       "{\"error\":{\"code\":404,\"message\":\"Not Found\",\"errors\":[{\"reason\":"
       "\"notFound\"}]}}",
       failed("Unable to create event: an event with this eventID exists and could not be read: "
              "googleapi: Error 404: Not Found, notFound")},
      {"the read answers no event", 200, "[]",
       "{\"success\":false,\"message\":\"Unable to create event: an event with this eventID "
       "exists and could not be read: cannot decode array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = api_.requests().size();
    answerEvent("POST", path, kDuplicate, 409);
    answerEvent("GET", path + "/booking0001", c.readBody, c.readStatus);
    const std::string line = run("createEvent", data);
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
    const auto requests = api_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].method, "POST");
    EXPECT_EQ(requests[before + 1].method, "GET");
    EXPECT_EQ(requests[before + 1].path, path + "/booking0001");
    EXPECT_EQ(requests[before + 1].query, "alt=json&prettyPrint=false");
  }
}

TEST_F(CalendarTest, OnlyAConflictOverAChosenIdLeadsToTheRead) {
  const std::string path = "/calendar/v3/calendars/primary/events";
  answerEvent("GET", path + "/booking0001", "{\"id\":\"booking0001\"}");
  struct Case {
    const char* what;
    std::string data;
    int status;
    std::string body;
    std::string messageStart;
  };
  const std::vector<Case> cases = {
      {"409 without a chosen id",
       "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"2024-05-01\","
       "\"end\":\"2024-05-02\"}",
       409, kDuplicate,
       "Unable to create event: googleapi: Error 409: The requested identifier already exists., "
       "duplicate"},
      {"another refusal of a chosen id", createWithId("\"booking0001\""), 400,
       "{\"error\":{\"code\":400,\"message\":\"Invalid resource id value.\",\"errors\":[{"
       "\"reason\":\"invalid\"}]}}",
       "Unable to create event: googleapi: Error 400: Invalid resource id value., invalid"},
      {"a server failure", createWithId("\"booking0001\""), 503, "{}",
       "Unable to create event: googleapi: got HTTP response code 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = api_.requests().size();
    answerEvent("POST", path, c.body, c.status);
    const std::string line = run("createEvent", c.data);
    EXPECT_EQ(line.rfind("{\"success\":false,\"message\":\"" + c.messageStart, 0), 0u) << line;
    EXPECT_EQ(api_.requests().size(), before + 1);
  }
}

TEST_F(CalendarTest, NotificationModes) {
  struct Case {
    const char* keys;
    const char* mode;
  };
  const std::vector<Case> cases = {
      {"", "all"},
      {",\"sendUpdates\":\"never\"", "all"},
      {",\"sendUpdates\":\"NONE\",\"notifyAttendees\":true", "none"},
      {",\"sendUpdates\":\"\",\"notifyAttendees\":false", "none"},
      {",\"notifyAttendees\":\"True\"", "all"},
      {",\"notifyAttendees\":\"externalOnly\"", "externalonly"},
      {",\"notifyAttendees\":0", "all"},
      {",\"notifyAttendees\":null", "all"},
      {",\"sendUpdates\":7,\"notifyAttendees\":\"false\"", "none"},
  };
  api_.on("DELETE", "/calendar/v3/calendars/primary/events/e1",
          [](const RecordedRequest&) { return reply(204, ""); });
  for (const auto& c : cases) {
    const auto line =
        run("deleteEvent",
            std::string("{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\"") + c.keys + "}");
    EXPECT_EQ(line, "{\"success\":true,\"message\":\"Event deleted successfully\"}\n");
    const auto requests = api_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().query,
              std::string("alt=json&prettyPrint=false&sendUpdates=") + c.mode)
        << c.keys;
    EXPECT_EQ(requests.back().body, "");
  }
}

TEST_F(CalendarTest, DeleteOutcomes) {
  struct Case {
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {404, "{\"success\":true,\"message\":\"Event already deleted or not found.\"}\n"},
      {410, "{\"success\":true,\"message\":\"Event already deleted or not found.\"}\n"},
      {403, failed("Unable to delete event: googleapi: Error 403: Forbidden here, forbidden")},
      {500,
       failed("Unable to delete event: googleapi: got HTTP response code 500 with body: oops")},
  };
  for (const auto& c : cases) {
    const int status = c.status;
    api_.onAny([status](const RecordedRequest&) {
      if (status == 500) return reply(500, "oops", "text/plain");
      return reply(status,
                   "{\"error\":{\"code\":" + std::to_string(status) +
                       ",\"message\":\"Forbidden here\",\"errors\":[{\"reason\":\"forbidden\"}]}}");
    });
    EXPECT_EQ(run("deleteEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"gone\"}"), c.line)
        << c.status;
  }
}

TEST_F(CalendarTest, ABrokenConnectionIsNeverTakenForAnAlreadyDeletedEvent) {
  api_.misbehave(ov::fakes::Misbehaviour::ResetConnection);
  const auto line = run("deleteEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e\"}");
  EXPECT_EQ(line.rfind("{\"success\":false,\"message\":\"Unable to delete event: ", 0), 0u) << line;
}

TEST_F(CalendarTest, GetPrintsOnlyWhatTheEventRecordKeeps) {
  answerEvent("GET", "/calendar/v3/calendars/primary/events/ev%2F1",
              "{\"kind\":\"calendar#event\",\"id\":\"ev/1\",\"unknownMember\":{\"x\":1},"
              "\"summary\":\"\",\"locked\":false,\"sequence\":0,\"attendees\":[],"
              "\"reminders\":{\"useDefault\":false},\"extendedProperties\":{\"private\":{}},"
              "\"start\":{\"dateTime\":\"2024-05-01T09:00:00+02:00\",\"timeZone\":null},"
              "\"gadget\":{\"width\":300.0,\"preferences\":{\"k\":\"\"}},"
              "\"recurrence\":[\"RRULE:FREQ=DAILY\",null],\"attachments\":[null],"
              "\"guestsCanModify\":true,\"description\":null}");
  EXPECT_EQ(
      run("getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"ev/1\"}"),
      "{\"success\":true,\"message\":\"Event retrieved successfully\",\"answer\":{"
      "\"attachments\":[null],\"extendedProperties\":{},"
      "\"gadget\":{\"preferences\":{\"k\":\"\"},\"width\":300},\"guestsCanModify\":true,"
      "\"id\":\"ev/1\",\"kind\":\"calendar#event\",\"recurrence\":[\"RRULE:FREQ=DAILY\",\"\"],"
      "\"reminders\":{},\"start\":{\"dateTime\":\"2024-05-01T09:00:00+02:00\"}}}\n");
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "alt=json&prettyPrint=false");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(CalendarTest, GetFailures) {
  struct Case {
    int status;
    const char* body;
    const char* messageStart;
  };
  const std::vector<Case> cases = {
      {404,
       "{\"error\":{\"code\":404,\"message\":\"Not "
       "Found\",\"errors\":[{\"reason\":\"notFound\"}]}}",
       "Unable to retrieve event: googleapi: Error 404: Not Found, notFound"},
      {200, "{\"summary\":5}", "Unable to retrieve event: cannot decode number into event member"},
      {200, "{\"sequence\":1.5}",
       "Unable to retrieve event: cannot decode number that is not a whole"},
      {200, "{\"attendees\":[{\"email\":true}]}",
       "Unable to retrieve event: cannot decode boolean"},
      {200, "not json", "Unable to retrieve event: cannot decode the event: "},
      {200, "[]", "Unable to retrieve event: cannot decode array"},
  };
  for (const auto& c : cases) {
    answerEvent("GET", "/calendar/v3/calendars/primary/events/x", c.body, c.status);
    const auto line = run("getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"x\"}");
    EXPECT_EQ(line.rfind(std::string("{\"success\":false,\"message\":\"") + c.messageStart, 0), 0u)
        << line;
  }
}

TEST_F(CalendarTest, ModifyReplacesStartWholeAndRemovesAttendees) {
  answerEvent("GET", "/calendar/v3/calendars/primary/events/e1",
              "{\"id\":\"e1\",\"summary\":\"Old\",\"location\":\"Room\",\"etag\":\"\\\"1\\\"\","
              "\"start\":{\"dateTime\":\"2024-05-01T09:00:00\",\"timeZone\":\"Europe/Berlin\"},"
              "\"end\":{\"dateTime\":\"2024-05-01T10:00:00\",\"timeZone\":\"Europe/Berlin\"},"
              "\"attendees\":[{\"email\":\"a@x\",\"responseStatus\":\"accepted\"}],\"x-extra\":1}");
  answerEvent("PUT", "/calendar/v3/calendars/primary/events/e1",
              "{\"id\":\"e1\",\"summary\":\"New\"}");
  const auto line = run("modifyEvent",
                        "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\",\"summary\":\"New\","
                        "\"location\":\"\",\"start\":\"2024-05-03\",\"startTimeZone\":\"UTC\","
                        "\"endTimeZone\":\"UTC\",\"attendees\":[],\"eventStatus\":\"CANCELLED\"}");
  EXPECT_EQ(
      line,
      "{\"success\":true,\"message\":\"Event updated successfully\",\"answer\":{\"id\":\"e1\","
      "\"summary\":\"New\"}}\n");
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].query, "alt=json&prettyPrint=false&sendUpdates=all");
  EXPECT_EQ(requests[1].header("If-Match"), "\"1\"");
  EXPECT_EQ(requests[1].body,
            "{\"attendees\":[],"
            "\"end\":{\"dateTime\":\"2024-05-01T10:00:00\",\"timeZone\":\"Europe/Berlin\"},"
            "\"etag\":\"\\\"1\\\"\",\"id\":\"e1\",\"location\":\"Room\",\"start\":{\"date\":\"2024-"
            "05-03\"},"
            "\"status\":\"cancelled\",\"summary\":\"New\",\"x-extra\":1}");
}

TEST_F(CalendarTest, ModifyWithOnlyTheIdWritesTheEventBack) {
  const std::string event =
      "{\"end\":{\"date\":\"2024-05-02\"},\"id\":\"e1\",\"start\":{\"date\":\"2024-05-01\"}}";
  answerEvent("GET", "/calendar/v3/calendars/primary/events/e1", event);
  answerEvent("PUT", "/calendar/v3/calendars/primary/events/e1", event);
  EXPECT_EQ(
      run("modifyEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\"}"),
      "{\"success\":true,\"message\":\"Event updated successfully\",\"answer\":" + event + "}\n");
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, event);
  EXPECT_FALSE(requests[1].hasHeader("If-Match"));
}

// Google resets whatever an update leaves out, so the fetched event goes back as it came, at
// every depth, with only the members the command changes replaced.
TEST_F(CalendarTest, ModifySendsBackEveryMemberItDoesNotChange) {
  struct Case {
    const char* name;
    std::string fetched;  // written in the wire form, so that an untouched event reads back equal
    const char* keys;     // data keys besides the key path and "eventID"
    std::string body;     // the update's body
  };
  const std::string unknownDeep =
      "\"x-future\":{\"deep\":{\"flag\":false,\"list\":[0,\"\",null,{},[]],\"none\":null}}";
  const std::string emptyAndFalse =
      "\"anyoneCanAddSelf\":false,\"colorId\":\"\",\"conferenceData\":{\"createRequest\":null,"
      "\"entryPoints\":[]},\"description\":\"\",\"etag\":\"\\\"7\\\"\","
      "\"extendedProperties\":{\"private\":{\"room\":\"\"},\"shared\":{}},"
      "\"guestsCanInviteOthers\":false,\"guestsCanSeeOtherGuests\":false,\"id\":\"e1\","
      "\"location\":null";
  const std::string reminders =
      "\"reminders\":{\"overrides\":[{\"method\":\"popup\",\"minutes\":0}],\"useDefault\":false},"
      "\"sequence\":0";
  const std::vector<Case> cases = {
      {"only the id: the event goes back byte for byte",
       "{" + emptyAndFalse + "," + reminders + ",\"summary\":\"Old\"," + unknownDeep + "}", "",
       "{" + emptyAndFalse + "," + reminders + ",\"summary\":\"Old\"," + unknownDeep + "}"},
      {"a rename changes the summary and nothing else",
       "{" + emptyAndFalse + "," + reminders + ",\"summary\":\"Old\"," + unknownDeep + "}",
       ",\"summary\":\"New\",\"description\":\"\",\"location\":7",
       "{" + emptyAndFalse + "," + reminders + ",\"summary\":\"New\"," + unknownDeep + "}"},
      {"replaced members are replaced whole, their neighbours kept",
       "{\"attendees\":[{\"email\":\"a@x\",\"optional\":false,\"responseStatus\":\"accepted\"}],"
       "\"end\":{\"date\":\"2024-05-02\",\"x-inner\":0},\"id\":\"e1\",\"locked\":false,"
       "\"start\":{\"dateTime\":\"2024-05-01T09:00:00\",\"timeZone\":\"Europe/Berlin\","
       "\"x-inner\":false},\"status\":\"confirmed\",\"transparency\":\"opaque\"," +
           unknownDeep + "}",
       ",\"start\":\"2024-06-01T10:00:00\",\"startTimeZone\":\"UTC\",\"endTimeZone\":\"UTC\","
       "\"attendees\":[\"b@x\"],\"eventStatus\":\"Tentative\",\"transparency\":\"transparent\","
       "\"location\":\"Room 2\",\"description\":\"d\"",
       "{\"attendees\":[{\"email\":\"b@x\"}],\"description\":\"d\","
       "\"end\":{\"date\":\"2024-05-02\",\"x-inner\":0},\"id\":\"e1\",\"location\":\"Room 2\","
       "\"locked\":false,\"start\":{\"dateTime\":\"2024-06-01T10:00:00\",\"timeZone\":\"UTC\"},"
       "\"status\":\"tentative\",\"transparency\":\"transparent\"," +
           unknownDeep + "}"},
  };
  for (const auto& c : cases) {
    answerEvent("GET", "/calendar/v3/calendars/primary/events/e1", c.fetched);
    // The service answers with what it stored: the event as sent.
    api_.on("PUT", "/calendar/v3/calendars/primary/events/e1",
            [](const RecordedRequest& r) { return reply(200, r.body); });
    const std::size_t before = api_.requests().size();
    const auto line = run("modifyEvent", std::string("{\"jsonPrivateKeyPath\":\"$KEY\","
                                                     "\"eventID\":\"e1\"") +
                                             c.keys + "}");
    EXPECT_EQ(line.rfind("{\"success\":true,\"message\":\"Event updated successfully\"", 0), 0u)
        << c.name << "\n"
        << line;
    const auto requests = api_.requests();
    ASSERT_EQ(requests.size(), before + 2) << c.name;
    EXPECT_EQ(requests.back().method, "PUT") << c.name;
    EXPECT_EQ(requests.back().body, c.body) << c.name;
  }
}

// The printed record is the update's answer in the record's form, as before: what the update
// sent back is not printed with it.
TEST_F(CalendarTest, ModifyPrintsTheAnswerAsTheEventRecordKeepsIt) {
  const std::string event =
      "{\"anyoneCanAddSelf\":false,\"description\":\"\",\"etag\":\"\\\"7\\\"\","
      "\"extendedProperties\":{\"private\":{\"room\":\"\"},\"shared\":{}},\"id\":\"e1\","
      "\"location\":null,\"reminders\":{\"overrides\":[{\"method\":\"popup\",\"minutes\":0}],"
      "\"useDefault\":false},\"sequence\":0,\"summary\":\"Old\",\"x-future\":{\"flag\":false}}";
  answerEvent("GET", "/calendar/v3/calendars/primary/events/e1", event);
  api_.on("PUT", "/calendar/v3/calendars/primary/events/e1",
          [](const RecordedRequest& r) { return reply(200, r.body); });
  EXPECT_EQ(run("modifyEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\"}"),
            "{\"success\":true,\"message\":\"Event updated successfully\",\"answer\":{"
            "\"etag\":\"\\\"7\\\"\",\"extendedProperties\":{\"private\":{\"room\":\"\"}},"
            "\"id\":\"e1\",\"reminders\":{\"overrides\":[{\"method\":\"popup\"}]},"
            "\"summary\":\"Old\"}}\n");
  EXPECT_EQ(api_.requests().back().body, event);
}

TEST_F(CalendarTest, ModifySendsTheFetchedEtagAsIfMatch) {
  struct Case {
    const char* etagMember;  // the fetched event's "etag" member, if any
    const char* ifMatch;     // nullptr: no If-Match header
  };
  const std::vector<Case> cases = {
      {",\"etag\":\"\\\"3421234567890000\\\"\"", "\"3421234567890000\""},
      {",\"etag\":\"W/\\\"weak\\\"\"", "W/\"weak\""},
      {"", nullptr},
      {",\"etag\":\"\"", nullptr},
      {",\"etag\":null", nullptr},
      // A header line cannot carry a line break; the update then goes without a condition.
      {",\"etag\":\"\\\"1\\\"\\r\\nX-Injected: yes\"", nullptr},
  };
  api_.on("PUT", "/calendar/v3/calendars/primary/events/e1",
          [](const RecordedRequest&) { return reply(200, "{\"id\":\"e1\"}"); });
  for (const auto& c : cases) {
    answerEvent("GET", "/calendar/v3/calendars/primary/events/e1",
                std::string("{\"id\":\"e1\"") + c.etagMember + "}");
    EXPECT_EQ(run("modifyEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\"}"),
              "{\"success\":true,\"message\":\"Event updated successfully\",\"answer\":{\"id\":"
              "\"e1\"}}\n")
        << c.etagMember;
    const RecordedRequest put = api_.requests().back();
    ASSERT_EQ(put.method, "PUT");
    if (c.ifMatch == nullptr) {
      EXPECT_FALSE(put.hasHeader("If-Match")) << c.etagMember;
    } else {
      EXPECT_EQ(put.header("If-Match"), c.ifMatch) << c.etagMember;
    }
    EXPECT_FALSE(put.hasHeader("X-Injected")) << c.etagMember;
    EXPECT_EQ(put.body, std::string("{") + (c.etagMember[0] ? c.etagMember + 1 : "") +
                            (c.etagMember[0] ? "," : "") + "\"id\":\"e1\"}")
        << c.etagMember;
  }
}

// An edit made by someone else between the read and the update: the update is refused (412), the
// event read again, the same changes put onto the newer version and sent with its etag, once.
TEST_F(CalendarTest, ModifyRetriesOnceOnTheNewerEventWhenTheEtagNoLongerMatches) {
  const std::string preconditionFailed =
      "{\"error\":{\"errors\":[{\"domain\":\"global\",\"reason\":\"conditionNotMet\","
      "\"message\":\"Precondition Failed\",\"locationType\":\"header\",\"location\":"
      "\"If-Match\"}],\"code\":412,\"message\":\"Precondition Failed\"}}";
  const std::string notFound =
      "{\"error\":{\"errors\":[{\"reason\":\"notFound\"}],\"code\":404,\"message\":\"Not "
      "Found\"}}";
  const std::string older =
      "{\"etag\":\"\\\"1\\\"\",\"guestsCanModify\":false,\"id\":\"e1\",\"location\":\"Room "
      "A\",\"summary\":\"Old\"}";
  const std::string newer =
      "{\"description\":\"added meanwhile\",\"etag\":\"\\\"2\\\"\",\"guestsCanModify\":false,"
      "\"id\":\"e1\",\"location\":\"Room B\",\"summary\":\"Old\"}";
  const std::string olderChanged =
      "{\"etag\":\"\\\"1\\\"\",\"guestsCanModify\":false,\"id\":\"e1\",\"location\":\"Room "
      "A\",\"summary\":\"New\"}";
  const std::string newerChanged =
      "{\"description\":\"added meanwhile\",\"etag\":\"\\\"2\\\"\",\"guestsCanModify\":false,"
      "\"id\":\"e1\",\"location\":\"Room B\",\"summary\":\"New\"}";

  struct Case {
    const char* name;
    std::vector<Reply> gets;  // the answers to the reads, in turn
    std::vector<Reply> puts;  // the answers to the updates, in turn
    std::string line;
    std::vector<std::string> putBodies;  // what each update sent
    std::vector<std::string> ifMatches;
  };
  const std::vector<Case> cases = {
      {"412, then the update of the newer event succeeds",
       {reply(200, older), reply(200, newer)},
       {reply(412, preconditionFailed), reply(200, newerChanged)},
       "{\"success\":true,\"message\":\"Event updated successfully\",\"answer\":{"
       "\"description\":\"added meanwhile\",\"etag\":\"\\\"2\\\"\",\"id\":\"e1\","
       "\"location\":\"Room B\",\"summary\":\"New\"}}\n",
       {olderChanged, newerChanged},
       {"\"1\"", "\"2\""}},
      {"412 twice",
       {reply(200, older), reply(200, newer)},
       {reply(412, preconditionFailed), reply(412, preconditionFailed)},
       failed("Unable to update event: googleapi: Error 412: Precondition Failed, conditionNotMet"),
       {olderChanged, newerChanged},
       {"\"1\"", "\"2\""}},
      {"412, then the event is gone",
       {reply(200, older), reply(404, notFound)},
       {reply(412, preconditionFailed)},
       failed("Unable to retrieve event: googleapi: Error 404: Not Found, notFound"),
       {olderChanged},
       {"\"1\""}},
      {"another refusal is not retried",
       {reply(200, older)},
       {reply(409,
              "{\"error\":{\"errors\":[{\"reason\":\"duplicate\"}],\"code\":409,"
              "\"message\":\"The requested identifier already exists.\"}}")},
       failed("Unable to update event: googleapi: Error 409: The requested identifier already "
              "exists., duplicate"),
       {olderChanged},
       {"\"1\""}},
  };
  for (const auto& c : cases) {
    FakeServer api;
    ctx_.endpoints.googleApisBase = api.baseUrl();
    auto gets = std::make_shared<std::atomic<std::size_t>>(0);
    auto puts = std::make_shared<std::atomic<std::size_t>>(0);
    // Past the answers given, the fake refuses: a request the run should not have made fails it.
    api.on("GET", "/calendar/v3/calendars/primary/events/e1", [&c, gets](const RecordedRequest&) {
      const std::size_t n = (*gets)++;
      return n < c.gets.size() ? c.gets[n] : reply(500, "unexpected read");
    });
    api.on("PUT", "/calendar/v3/calendars/primary/events/e1", [&c, puts](const RecordedRequest&) {
      const std::size_t n = (*puts)++;
      return n < c.puts.size() ? c.puts[n] : reply(500, "unexpected update");
    });
    EXPECT_EQ(run("modifyEvent",
                  "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\","
                  "\"summary\":\"New\"}"),
              c.line)
        << c.name;
    std::vector<std::string> methods, bodies, ifMatches;
    for (const auto& r : api.requests()) {
      methods.push_back(r.method);
      if (r.method != "PUT") continue;
      bodies.push_back(r.body);
      ifMatches.push_back(r.header("If-Match"));
    }
    std::vector<std::string> expectedMethods;
    for (std::size_t i = 0; i < c.gets.size(); ++i) {
      expectedMethods.push_back("GET");
      if (i < c.puts.size()) expectedMethods.push_back("PUT");
    }
    EXPECT_EQ(methods, expectedMethods) << c.name;
    EXPECT_EQ(bodies, c.putBodies) << c.name;
    EXPECT_EQ(ifMatches, c.ifMatches) << c.name;
  }
}

TEST_F(CalendarTest, ModifyValidatesAfterTheFetchAndNeverUpdatesOnABadValue) {
  answerEvent("GET", "/calendar/v3/calendars/primary/events/e1", "{\"id\":\"e1\"}");
  EXPECT_EQ(run("modifyEvent",
                "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\",\"eventStatus\":\"busy\"}"),
            failed("Invalid eventStatus value"));
  EXPECT_EQ(
      run("modifyEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\",\"attendees\":[3]}"),
      failed("attendees must be an array of non-empty email strings"));
  for (const auto& r : api_.requests()) EXPECT_EQ(r.method, "GET");

  answerEvent("GET", "/calendar/v3/calendars/primary/events/e2",
              "{\"error\":{\"code\":404,\"message\":\"Not Found\"}}", 404);
  EXPECT_EQ(run("modifyEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e2\"}"),
            failed("Unable to retrieve event: googleapi: Error 404: Not Found"));
}

TEST_F(CalendarTest, TokenIsFetchedOnceWithOneConnectionPerHost) {
  answerEvent("GET", "/calendar/v3/calendars/primary/events/e1", "{\"id\":\"e1\"}");
  answerEvent("PUT", "/calendar/v3/calendars/primary/events/e1", "{\"id\":\"e1\"}");
  run("modifyEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e1\"}");
  EXPECT_EQ(token_.requests().size(), 1u);
  EXPECT_EQ(token_.connectionCount(), 1u);
  EXPECT_EQ(api_.requests().size(), 2u);
  EXPECT_EQ(api_.connectionCount(), 1u);
}

TEST_F(CalendarTest, TokenFailuresSurfaceInsideTheFirstRequestsMessage) {
  token_.on("POST", "/token", [](const RecordedRequest&) {
    return reply(
        400,
        "{\"error\":\"unauthorized_client\",\"error_description\":\"Client is unauthorized\"}");
  });
  const auto line =
      run("createEvent",
          "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"a\",\"end\":\"b\","
          "\"impersonationEmail\":\"boss@example.com\"}");
  EXPECT_EQ(line.rfind("{\"success\":false,\"message\":\"Unable to create event: ", 0), 0u) << line;
  EXPECT_NE(line.find("400"), std::string::npos) << line;
  EXPECT_NE(line.find("unauthorized_client"), std::string::npos) << line;
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(CalendarTest, DamagedPrivateKeyPassesAuthenticationAndFailsTheFirstRequest) {
  writeKeyFile("-----BEGIN PRIVATE KEY-----\nMIIEdamaged\n-----END PRIVATE KEY-----\n");
  const auto line = run("getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e\"}");
  EXPECT_EQ(line.rfind("{\"success\":false,\"message\":\"Unable to retrieve event: ", 0), 0u)
      << line;
  EXPECT_EQ(line.find("MIIEdamaged"), std::string::npos) << line;
  EXPECT_TRUE(token_.requests().empty());
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(CalendarTest, NoSecretReachesAnyPrintedLine) {
  const std::string key = readFixture("keys/rsa_pkcs8.pem");
  // A line of the key's base64 body: recognisable, and never part of any legitimate text.
  const std::string keyLine = key.substr(key.find('\n') + 1, 40);
  std::vector<std::string> lines;
  // Failure paths: token refused, API refusing, API echoing the Authorization header back.
  token_.on("POST", "/token",
            [](const RecordedRequest&) { return reply(401, "{\"error\":\"invalid_grant\"}"); });
  lines.push_back(run("getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e\"}"));
  issueToken();
  api_.onAny([](const RecordedRequest&) {
    return reply(500, "{\"error\":{\"code\":500,\"message\":\"boom\"}}");
  });
  lines.push_back(run("getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e\"}"));
  lines.push_back(run("deleteEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e\"}"));
  lines.push_back(
      run("createEvent",
          "{\"jsonPrivateKeyPath\":\"$KEY\",\"summary\":\"s\",\"start\":\"a\",\"end\":\"b\"}"));
  api_.misbehave(ov::fakes::Misbehaviour::Garbage);
  lines.push_back(run("getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e\"}"));
  writeKeyFile(key.substr(0, key.size() / 2));
  lines.push_back(run("getEvent", "{\"jsonPrivateKeyPath\":\"$KEY\",\"eventID\":\"e\"}"));

  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("{\"success\":false,", 0), 0u) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(keyLine), std::string::npos) << line;
    EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;  // a JWT's first bytes
  }
}

}  // namespace
