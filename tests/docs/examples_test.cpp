// Every example of the reference pages in docs/ is run: each payload goes through the whole
// front end against local fakes of the services, and the printed line, the request bodies and
// the messages shown on the page must be what the command really produces. Every result,
// request and answer example on a page must be claimed by one of these runs, so an example
// added without a run, or one that drifts from the program, fails here. The fakes see the bytes
// sent and can give what no service gives on purpose (an answer part left out); whether the
// services themselves answer as the pages show is checked against ov-sandbox in
// sandbox_examples_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "docs/doc_examples.h"
#include "fakes/fake_server.h"
#include "platform/crypto/base64.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/test_support.h"

namespace {

using ov::fakes::FakeServer;
using ov::fakes::RecordedRequest;
using ov::fakes::Reply;
using ov::json::Value;
using ov::testing::reply;
using namespace ov::docs_test;

class DocsExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.onAny([this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      return handler_ ? handler_(r) : Reply{500, "no handler", "text/plain", {}};
    });
    const std::string base = server_.baseUrl();
    ctx_.endpoints.googleTokenUri = base + "/token";
    ctx_.endpoints.googleApisBase = base;
    ctx_.endpoints.gmailBase = base + "/";
    ctx_.endpoints.microsoftLoginBase = base;
    ctx_.endpoints.graphBase = base + "/v1.0";
    ctx_.endpoints.openAIBase = base + "/v1";
    ctx_.trustSettings.extraCaFile = ov::fakes::testCaFile();
    keyPath_ = dir_.write("sa.json", ov::testing::serviceAccountKeyFile(base + "/token"));
    pdfPath_ = dir_.write("confirmation.pdf", kPdf);
    icsPath_ = dir_.write("booking.ics", kIcs);
  }

  void TearDown() override {
    for (std::size_t i = 0; i < examples_.size(); ++i) {
      if (examples_[i].kind != Kind::Payload && !claimed_.count(i)) {
        ADD_FAILURE() << page_ << " line " << examples_[i].line
                      << ": an example that no run checks:\n"
                      << examples_[i].text;
      }
    }
  }

  void loadPage(const std::string& name) {
    page_ = name;
    examples_ = examplesOf(readPage(name));
    ASSERT_FALSE(examples_.empty()) << name;
  }

  // The one payload of the page whose "action" is `action` (and whose text holds `marker`).
  std::size_t payload(const std::string& action, const std::string& marker = "") const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < examples_.size(); ++i) {
      const auto& e = examples_[i];
      if (e.kind == Kind::Payload &&
          e.text.find("\"action\":\"" + action + "\"") != std::string::npos &&
          e.text.find(marker) != std::string::npos) {
        found.push_back(i);
      }
    }
    EXPECT_EQ(found.size(), 1u) << page_ << ": payloads of " << action;
    return found.empty() ? 0 : found[0];
  }

  // The one printed-line example (or template) that holds `marker`.
  std::size_t result(const std::string& marker) const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < examples_.size(); ++i) {
      const auto& e = examples_[i];
      if ((e.kind == Kind::Result || e.kind == Kind::ResultTemplate) &&
          e.text.find(marker) != std::string::npos) {
        found.push_back(i);
      }
    }
    EXPECT_EQ(found.size(), 1u) << page_ << ": results holding " << marker;
    return found.empty() ? 0 : found[0];
  }

  // The first example of `kind` after the payload `after`, before the next payload.
  std::size_t following(std::size_t after, Kind kind) const {
    for (std::size_t i = after + 1; i < examples_.size(); ++i) {
      if (examples_[i].kind == Kind::Payload) break;
      if (examples_[i].kind == kind) return i;
    }
    ADD_FAILURE() << page_ << ": no example of the wanted kind after line "
                  << examples_[after].line;
    return after;
  }

  const std::string& text(std::size_t i) {
    claimed_.insert(i);
    return examples_[i].text;
  }

  // The "answer" member of a printed-line example, as JSON text: what the fake answers with.
  std::string answerOf(std::size_t resultIndex) {
    auto v = ov::json::parse(examples_[resultIndex].text);
    const Value* answer = v ? v->find("answer") : nullptr;
    EXPECT_NE(answer, nullptr) << examples_[resultIndex].text;
    return answer ? ov::json::toString(*answer).value() : "";
  }

  // The payload with the page's paths and addresses turned into this test's.
  std::string localPayload(std::size_t i) const {
    std::string p = examples_[i].text;
    const std::pair<std::string, std::string> swaps[] = {
        {"/etc/orvanta/sa.json", keyPath_},
        {"/var/lib/orvanta/out/confirmation.pdf", pdfPath_},
        {"C:\\\\orvanta\\\\out\\\\booking.ics", icsPath_},
        {"https://127.0.0.1:25000", server_.baseUrl()},
    };
    for (const auto& [from, to] : swaps) {
      for (auto at = p.find(from); at != std::string::npos; at = p.find(from, at + to.size())) {
        p.replace(at, from.size(), to);
      }
    }
    return p;
  }

  // Runs `payload` through the front end with `handler` answering every request.
  std::string run(const std::string& payload,
                  std::function<Reply(const RecordedRequest&)> handler) {
    {
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
      seenBefore_ = server_.requests().size();
    }
    return ov::cli::run({payload}, ctx_);
  }

  // The requests of the last run.
  std::vector<RecordedRequest> requests() const {
    auto all = server_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(seenBefore_), all.end()};
  }
  const RecordedRequest* lastRequestTo(const std::string& method, const std::string& path) const {
    static thread_local RecordedRequest found;
    bool any = false;
    for (const auto& r : requests()) {
      if (r.method == method && r.path == path) {
        found = r;
        any = true;
      }
    }
    EXPECT_TRUE(any) << method << " " << path;
    return any ? &found : nullptr;
  }

  void expectLine(const std::string& printed, std::size_t resultIndex) {
    const auto& e = examples_[resultIndex];
    claimed_.insert(resultIndex);
    if (e.kind == Kind::ResultTemplate) {
      EXPECT_TRUE(matchesTemplate(printed, e.text))
          << page_ << " line " << e.line << "\n  page:    " << e.text << "\n  printed: " << printed;
    } else {
      EXPECT_EQ(printed, e.text + "\n") << page_ << " line " << e.line;
    }
  }

  void expectJsonBody(const RecordedRequest* r, std::size_t bodyIndex) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->body, text(bodyIndex)) << page_ << " line " << examples_[bodyIndex].line;
  }

  FakeServer server_;
  ov::services::RunContext ctx_;
  ov::testing::TempDir dir_;
  std::string keyPath_, pdfPath_, icsPath_;
  std::string page_;
  std::vector<Example> examples_;
  std::set<std::size_t> claimed_;
  std::mutex mutex_;
  std::function<Reply(const RecordedRequest&)> handler_;
  std::size_t seenBefore_ = 0;
};

Reply googleToken() {
  return reply(200, R"({"access_token":"ya29.docs","token_type":"Bearer","expires_in":3600})");
}
Reply graphToken() {
  return reply(200, R"({"token_type":"Bearer","expires_in":3599,"access_token":"graph-docs"})");
}
Reply notFound() {
  return reply(404, "", "text/plain");
}

TEST_F(DocsExamples, GoogleCalendar) {
  loadPage("gcalendar.md");
  const std::string events = "/calendar/v3/calendars/";
  const std::size_t created = result("Event created successfully\",\"answer\":{\"attendees\"");
  const std::string event = answerOf(created);

  const std::size_t create = payload("createEvent", "impersonationEmail");
  expectLine(run(localPayload(create),
                 [&](const RecordedRequest& r) {
                   if (r.path == "/token") return googleToken();
                   if (r.method == "POST" && r.path == events + "primary/events") {
                     return reply(200, event);
                   }
                   return notFound();
                 }),
             created);

  // The create that can be sent again: made at once, or found made by the first command (409,
  // then one read), or found and unreadable; and refused for an id outside Google's rule.
  const std::size_t repeatable = payload("createEvent", "\"eventID\"");
  const std::string chosen = "orvanta0booking00042";
  const std::size_t repeated = result(chosen);
  const std::string chosenEvent = answerOf(repeated);
  const std::string duplicate =
      R"({"error":{"errors":[{"domain":"global","reason":"duplicate","message":"The requested identifier already exists."}],"code":409,"message":"The requested identifier already exists."}})";
  const std::string googleNotFound =
      R"({"error":{"errors":[{"domain":"global","reason":"notFound","message":"Not Found"}],"code":404,"message":"Not Found"}})";
  const struct {
    int insertStatus;
    int readStatus;  // 0: no read expected
    std::size_t line;
  } repeats[] = {
      {200, 0, repeated},
      {409, 200, repeated},
      {409, 404, result("an event with this eventID exists and could not be read")},
  };
  for (const auto& rep : repeats) {
    expectLine(
        run(localPayload(repeatable),
            [&](const RecordedRequest& r) {
              if (r.path == "/token") return googleToken();
              if (r.method == "POST" && r.path == events + "primary/events") {
                return rep.insertStatus == 200 ? reply(200, chosenEvent) : reply(409, duplicate);
              }
              if (r.method == "GET" && r.path == events + "primary/events/" + chosen) {
                return rep.readStatus == 200 ? reply(200, chosenEvent) : reply(404, googleNotFound);
              }
              return notFound();
            }),
        rep.line);
    expectJsonBody(lastRequestTo("POST", events + "primary/events"),
                   following(repeatable, Kind::SentJson));
    EXPECT_EQ(requests().size(), rep.readStatus == 0 ? 2u : 3u);  // the token, the insert, a read
  }
  std::string malformed = localPayload(repeatable);
  malformed.replace(malformed.find(chosen), chosen.size(), "ORV-42");
  expectLine(run(malformed, [](const RecordedRequest&) { return notFound(); }),
             result("eventID must be 5 to 1024 characters"));
  EXPECT_TRUE(requests().empty());

  const std::size_t modify = payload("modifyEvent");
  expectLine(run(localPayload(modify),
                 [&](const RecordedRequest& r) {
                   if (r.path == "/token") return googleToken();
                   if (r.path == events + "primary/events/ev1") return reply(200, event);
                   return notFound();
                 }),
             result("Event updated successfully"));

  const std::size_t remove = payload("deleteEvent");
  const struct {
    int status;
    std::string marker;
  } deletions[] = {{204, "Event deleted successfully"}, {404, "Event already deleted"}};
  for (const auto& d : deletions) {
    expectLine(run(localPayload(remove),
                   [&](const RecordedRequest& r) {
                     if (r.path == "/token") return googleToken();
                     if (r.method == "DELETE" && r.path == events + "primary/events/ev1") {
                       return reply(d.status, d.status == 204 ? "" : googleNotFound);
                     }
                     return notFound();
                   }),
               result(d.marker));
  }

  const std::size_t get = payload("getEvent");
  expectLine(run(localPayload(get),
                 [&](const RecordedRequest& r) {
                   if (r.path == "/token") return googleToken();
                   if (r.path == events + "team@example.com/events/ev1") return reply(200, event);
                   return notFound();
                 }),
             result("Event retrieved successfully"));

  // The batch: Google answers ev1 and ev2, refuses gone1 and sends no part for ev9. The page's
  // result says what each part held.
  const std::size_t batch = payload("batchGetEvents");
  const std::size_t batchResult = result("Some events failed to retrieve");
  auto shown = ov::json::parse(examples_[batchResult].text);
  ASSERT_TRUE(shown.has_value());
  const Value& answer = *shown->find("answer");
  const std::string gone = answer.find("gone1")->find("error")->asString();
  const std::string prefix = "Failed to retrieve event: ";
  ASSERT_EQ(gone.rfind(prefix, 0), 0u);
  auto part = [](const std::string& status, const std::string& body) {
    return "--answer\r\nContent-Type: application/http\r\n\r\n" + status +
           "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + body + "\r\n";
  };
  const std::string multipart =
      part("HTTP/1.1 200 OK", ov::json::toString(*answer.find("ev1")).value()) +
      part("HTTP/1.1 200 OK", ov::json::toString(*answer.find("ev2")).value()) +
      part("HTTP/1.1 404 Not Found", gone.substr(prefix.size())) + "--answer--\r\n";
  expectLine(run(localPayload(batch),
                 [&](const RecordedRequest& r) {
                   if (r.path == "/token") return googleToken();
                   if (r.path == "/batch/calendar/v3") {
                     return reply(200, multipart, "multipart/mixed; boundary=answer");
                   }
                   return notFound();
                 }),
             batchResult);
  const RecordedRequest* sent = lastRequestTo("POST", "/batch/calendar/v3");
  ASSERT_NE(sent, nullptr);
  // The page shows the path relative to Google's host, where the test's fake has its own.
  const std::regex boundary("batch_[0-9]+_[0-9]+");
  std::string page = withBoundary(text(following(batch, Kind::SentText)), boundary);
  std::string body = withBoundary(sent->body, boundary);
  body = std::regex_replace(body, std::regex("Host: 127\\.0\\.0\\.1:[0-9]+"),
                            "Host: www.googleapis.com");
  EXPECT_EQ(body, page);
}

TEST_F(DocsExamples, Gmail) {
  loadPage("gmail.md");
  const std::string sendPath = "/gmail/v1/users/me/messages/send";
  const std::size_t send = payload("send");
  auto gmail = [&](const RecordedRequest& r) {
    if (r.path == "/token") return googleToken();
    if (r.path == sendPath) return reply(200, R"({"id":"m1","threadId":"t1","labelIds":["SENT"]})");
    return notFound();
  };
  expectLine(run(localPayload(send), gmail), result("Email sent successfully"));

  // The message the page shows is the one sent: the same bytes but for the random boundary.
  const RecordedRequest* sent = lastRequestTo("POST", sendPath);
  ASSERT_NE(sent, nullptr);
  auto body = ov::json::parse(sent->body);
  ASSERT_TRUE(body.has_value()) << sent->body;
  auto raw = ov::crypto::base64UrlDecode(body->find("raw")->asString());
  ASSERT_TRUE(raw.has_value());
  const std::regex boundary("[0-9a-f]{60}");
  EXPECT_EQ(withBoundary(*raw, boundary),
            withBoundary(text(following(send, Kind::SentText)), boundary));

  // The failure shown as an example: the same payload with a "to" that is not a string.
  std::string noTo = localPayload(send);
  const std::string to = "\"to\":\"ann@example.com, bob@example.com\"";
  ASSERT_NE(noTo.find(to), std::string::npos);
  noTo.replace(noTo.find(to), to.size(), "\"to\":7");
  expectLine(run(noTo, gmail), result("to field is not a string"));
}

TEST_F(DocsExamples, MicrosoftGraph) {
  loadPage("msgraph.md");
  const std::string tokenPath = "/contoso.onmicrosoft.com/oauth2/v2.0/token";
  const std::string eventsPath = "/v1.0/users/ann@example.com/events";
  const std::string eventPath = eventsPath + "/AAMkAGIAAAoZDOFAAA%3D";
  const std::size_t created = result("\"transactionId\":null");
  const std::string event = answerOf(created);
  auto graph = [&](const std::string& method, const std::string& path, Reply answer) {
    return [=](const RecordedRequest& r) {
      if (r.path == tokenPath) return graphToken();
      if (r.method == method && r.path == path) return answer;
      return notFound();
    };
  };

  const std::size_t create = payload("createEvent", "clientSecret");
  expectLine(run(localPayload(create), graph("POST", eventsPath, reply(201, event))), created);
  expectJsonBody(lastRequestTo("POST", eventsPath), following(create, Kind::SentJson));

  // The create that can be sent again carries Graph's key.
  const std::size_t keyed = payload("createEvent", "transactionID");
  const std::size_t keyedResult = result("\"transactionId\":\"orvanta-booking-42\"");
  expectLine(run(localPayload(keyed), graph("POST", eventsPath, reply(201, answerOf(keyedResult)))),
             keyedResult);
  expectJsonBody(lastRequestTo("POST", eventsPath), following(keyed, Kind::SentJson));

  const std::size_t modify = payload("modifyEvent");
  expectLine(run(localPayload(modify), graph("PATCH", eventPath, reply(200, event))),
             result("Event updated successfully"));
  expectJsonBody(lastRequestTo("PATCH", eventPath), following(modify, Kind::SentJson));
  EXPECT_EQ(lastRequestTo("PATCH", eventPath)->header("Authorization"), "Bearer <access token>");

  expectLine(run(localPayload(payload("deleteEvent")),
                 graph("DELETE", eventPath, reply(204, "", "text/plain"))),
             result("Event deleted successfully"));

  expectLine(run(localPayload(payload("getEvent")), graph("GET", eventPath, reply(200, event))),
             result("Event retrieved successfully"));

  const std::size_t batch = payload("batchGetEvents");
  const std::string batchAnswer = text(following(batch, Kind::BatchAnswer));
  expectLine(run(localPayload(batch), graph("POST", "/v1.0/$batch", reply(200, batchAnswer))),
             result("Some events failed to retrieve"));
  expectJsonBody(lastRequestTo("POST", "/v1.0/$batch"), following(batch, Kind::SentJson));

  const std::size_t mail = payload("sendMail");
  const std::string mailPath = "/v1.0/users/booking@contoso.com/sendMail";
  expectLine(run(localPayload(mail), graph("POST", mailPath, reply(202, "", "text/plain"))),
             result("Email sent successfully"));
  expectJsonBody(lastRequestTo("POST", mailPath), following(mail, Kind::SentJson));
}

// The assistant's example: the model searches the knowledge base, reads the article and
// answers; the page's trace and tool list say what the endpoint and the model gave.
TEST_F(DocsExamples, Assistant) {
  loadPage("openai.md");
  const std::size_t send = payload("send");
  auto q = [](const std::string& s) {
    std::string out;
    ov::json::writeString(out, s);
    return out;
  };
  // Plays the MCP endpoint and the model for a shown record: the model asks for the record's
  // tool calls in order, then gives `lastReply` (a whole chat answer).
  auto play = [&](const Value& shown, const std::string& lastReply, std::size_t& chatTurn) {
    const auto& trace = shown.find("toolTrace")->asArray();
    const auto& tools = shown.find("mcpTools")->asArray();
    std::string toolList;
    for (const auto& t : tools) {
      toolList += (toolList.empty() ? "" : ",") + ov::json::toString(t).value();
    }
    return run(localPayload(send), [&](const RecordedRequest& r) {
      if (r.path == "/api/v1/mcp/events") {
        auto body = ov::json::parse(r.body);
        const std::string method = body->find("method")->asString();
        if (method == "initialize") {
          return reply(200,
                       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})");
        }
        if (method == "tools/list") {
          return reply(200, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)" + toolList + "]}}");
        }
        const std::string name = body->find("params")->find("name")->asString();
        for (const auto& step : trace) {
          if (step.find("name")->asString() == name) {
            return reply(200,
                         R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)" +
                             q(step.find("response")->asString()) + "}],\"isError\":false}}");
          }
        }
        return notFound();
      }
      if (r.path == "/v1/chat/completions") {
        const std::size_t turn = chatTurn++;
        if (turn < trace.size()) {
          const Value& step = trace[turn];
          return reply(
              200,
              R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_)" +
                  std::to_string(turn) + R"(","type":"function","function":{"name":)" +
                  q(step.find("name")->asString()) +
                  ",\"arguments\":" + q(step.find("arguments")->asString()) +
                  "}}]},\"finish_reason\":\"tool_calls\"}]}");
        }
        return reply(200, lastReply);
      }
      return notFound();
    });
  };

  const std::size_t shownIndex = result("Prompt sent successfully");
  auto shown = ov::json::parse(examples_[shownIndex].text);
  ASSERT_TRUE(shown.has_value());
  const std::string answer = shown->find("answer")->asString();
  // The model's own words; the sources line is the command's addition.
  const std::string words = answer.substr(0, answer.find("\n\nSources:"));
  std::size_t chatTurn = 0;
  expectLine(play(*shown,
                  R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" + q(words) +
                      "},\"finish_reason\":\"stop\"}]}",
                  chatTurn),
             shownIndex);
  EXPECT_EQ(chatTurn, shown->find("toolTrace")->asArray().size() + 1);

  // A failure after a tool ran still tells which tools ran.
  const std::size_t failedIndex = result("OpenAI returned no choices");
  auto failed = ov::json::parse(examples_[failedIndex].text);
  ASSERT_TRUE(failed.has_value());
  std::size_t failedTurns = 0;
  expectLine(play(*failed, R"({"choices":[]})", failedTurns), failedIndex);
  EXPECT_EQ(failedTurns, failed->find("toolTrace")->asArray().size() + 1);
}

// The front end's page shows command lines and what they print; each is run as shown.
TEST(DocsFrontEnd, ExamplesPrintWhatThePageSays) {
  const std::string page = readPage("front-end.md");
  const struct {
    std::vector<std::string> args;
    std::string shownCommand;  // as the page writes the command line ("" when it shows none)
    std::string shownOutput;   // as the page writes the output
  } cases[] = {
      {{"{\"service\":\"x\\n{\\\"success\\\":true}\"}"},
       R"(`ov-cli '{"service":"x\n{\"success\":true}"}'`)",
       R"(`Unknown service: x\n{"success":true}`)"},
      {{}, "", "`Usage: ov-cli '{\"service\":\"gmail\", \"action\":\"send\", \"data\":{...}}'`"},
      {{}, "", "`   or: ov-cli --payload-file <path>`"},
      {{"--payload-file"}, "", "`Error: --payload-file requires a path argument`"},
      {{"--payload-file", "/var/lib/orvanta/cmd.json"},
       "",
       "`Error reading payload file: open /var/lib/orvanta/cmd.json: no such file or "
       "directory`"},
      {{"--payload-file", "/dev/zero"},
       "",
       "`Error reading payload file: read /dev/zero: larger than the limit of 256 MiB`"},
  };
  for (const auto& c : cases) {
    if (!c.shownCommand.empty()) {
      EXPECT_NE(page.find(c.shownCommand), std::string::npos) << c.shownCommand;
    }
    ASSERT_NE(page.find(c.shownOutput), std::string::npos) << c.shownOutput;
    const std::string shown = c.shownOutput.substr(1, c.shownOutput.size() - 2);
    const std::string printed = ov::cli::run(c.args, ov::services::RunContext{});
    // The usage text is two lines; the page shows each of them.
    EXPECT_NE(("\n" + printed).find("\n" + shown + "\n"), std::string::npos)
        << "printed: " << printed;
  }
}

// The version line depends on the libraries of the build; the page's example has its form.
TEST(DocsFrontEnd, VersionExampleHasTheFormPrinted) {
  const std::string page = readPage("front-end.md");
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(page, shown, std::regex("`(ov-cli [^`]*\\(libcurl [^`]*\\))`")));
  const std::regex form(R"(ov-cli [0-9.]+ \(libcurl [^ ,]+, OpenSSL [^ ,]+, nghttp2 [0-9.]+\)\n?)");
  EXPECT_TRUE(std::regex_match(shown[1].str(), form)) << shown[1];
  const std::string printed = ov::cli::run({"--version"}, ov::services::RunContext{});
  EXPECT_TRUE(std::regex_match(printed, form)) << printed;
}

}  // namespace
