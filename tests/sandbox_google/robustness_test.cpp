#include <thread>

#include "sandbox_google/google_sandbox.h"

namespace ov::sandbox::testing {
namespace {

constexpr const char* kApi = "www.googleapis.com";

TEST(GoogleRobustness, HostileRequestsGetAnErrorInGooglesShape) {
  GoogleSandbox sandbox;
  const std::string token =
      sandbox.token(std::string(kCalendarScope) + " " + kGmailScope, "ab@example.com");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string method, host, target, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"deeply nested event", "POST", kApi, "/calendar/v3/calendars/primary/events", deep, 400},
      {"bytes that are not utf-8", "POST", kApi, "/calendar/v3/calendars/primary/events",
       "{\"summary\":\"\xff\xfe\"}", 400},
      {"nul in the event id", "GET", kApi, "/calendar/v3/calendars/primary/events/a%00b", "", 404},
      {"climbing calendar id", "GET", kApi, "/calendar/v3/calendars/..%2F..%2Fetc/events/abcde", "",
       404},
      {"empty calendar", "GET", kApi, "/calendar/v3/calendars//events/abcde", "", 404},
      {"extra segment", "GET", kApi, "/calendar/v3/calendars/primary/events/abcde/instances", "",
       404},
      {"deeply nested raw", "POST", "gmail.googleapis.com", "/gmail/v1/users/me/messages/send",
       deep, 400},
      {"batch of junk", "POST", kApi, "/batch/calendar/v3", std::string(4096, '-'), 400},
      {"another host", "GET", "example.com", "/", "", 404},
      {"token endpoint elsewhere", "POST", "oauth2.googleapis.com", "/revoke", "", 404},
      {"token endpoint GET", "GET", "oauth2.googleapis.com", "/token", "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = sandbox.bearer(token);
    if (c.target.rfind("/batch", 0) == 0)
      headers.emplace_back("Content-Type", "multipart/mixed; boundary=b");
    auto r = sandbox.call(makeRequest(c.method, c.host, c.target, c.body, headers));
    EXPECT_EQ(r.status, c.status) << r.body;
    auto body = parsed(r);
    EXPECT_NE(body.find("error"), nullptr) << r.body;
  }
  // Nothing landed outside the state folder's own places.
  EXPECT_FALSE(std::filesystem::exists(sandbox.dir() / "etc"));
}

TEST(GoogleRobustness, ConcurrentCallsLoseNothing) {
  GoogleSandbox sandbox;
  const std::string token =
      sandbox.token(std::string(kCalendarScope) + " " + kGmailScope, "ab@example.com");
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sandbox, &token, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auto mail = sandbox.call(makeRequest(
            "POST", "gmail.googleapis.com", "/gmail/v1/users/me/messages/send",
            "{\"raw\":\"" + b64("To: a@example.com\r\nSubject: " + tag + "\r\n\r\n" + tag) + "\"}",
            sandbox.bearer(token)));
        EXPECT_EQ(mail.status, 200);
        auto event = sandbox.call(
            makeRequest("POST", kApi, "/calendar/v3/calendars/primary/events",
                        R"({"summary":")" + tag +
                            R"(","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})",
                        sandbox.bearer(token)));
        EXPECT_EQ(event.status, 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto mails = sandbox.state().list("mail");
  ASSERT_EQ(mails.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(mails.front(), "gmail-000001.eml");
  EXPECT_EQ(mails.back(), "gmail-000090.eml");
  EXPECT_EQ(sandbox.state().list("google/calendars/primary").size(),
            static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace ov::sandbox::testing
