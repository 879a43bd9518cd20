#include "sandbox_google/google_sandbox.h"

namespace ov::sandbox::testing {
namespace {

constexpr const char* kGmail = "gmail.googleapis.com";
constexpr const char* kSender = "booking@example.com";
constexpr const char* kSend = "/gmail/v1/users/me/messages/send?alt=json&prettyPrint=false";

// A message with an attachment whose bytes are every byte value, CR LF and NUL among them.
std::string messageWithAttachment() {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  return "From: sa@example.com\r\nTo: a@example.com, b@example.com\r\nSubject: Report\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nSee attached.\r\n"
         "--b1\r\nContent-Type: application/octet-stream\r\n\r\n" +
         binary + "\r\n--b1--\r\n";
}

std::string rawBody(std::string_view message) {
  // ov-cli sends the padded URL-safe form.
  return "{\"raw\":\"" + crypto::base64UrlEncode(message) + "\"}";
}

class Gmail : public ::testing::Test {
 protected:
  Response send(std::string body, std::string target = kSend) {
    return sandbox.call(makeRequest("POST", kGmail, std::move(target), std::move(body),
                                    sandbox.bearer(token, {{"Content-Type", "application/json"}})));
  }
  std::string stored(const std::string& name) {
    auto bytes = sandbox.state().readFile("mail/" + name);
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes ? *bytes : std::string();
  }

  GoogleSandbox sandbox;
  std::string token = sandbox.token(kGmailScope, kSender);
};

TEST_F(Gmail, StoresTheDecodedMessageByteForByte) {
  const std::string message = messageWithAttachment();
  auto answer = send(rawBody(message));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value body = parsed(answer);
  const std::string id = body.find("id")->asString();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(body.find("threadId")->asString(), id);
  ASSERT_EQ(body.find("labelIds")->asArray().size(), 1u);
  EXPECT_EQ(body.find("labelIds")->asArray()[0].asString(), "SENT");
  EXPECT_EQ(stored("gmail-000001.eml"), message);

  // The standard base64 alphabet is taken too, and the upload form with the message as it is.
  auto standard = send("{\"raw\":\"" + crypto::base64Encode(message) + "\"}");
  EXPECT_EQ(standard.status, 200) << standard.body;
  EXPECT_EQ(stored("gmail-000002.eml"), message);
  auto upload = sandbox.call(
      makeRequest("POST", kGmail, "/upload/gmail/v1/users/me/messages/send?uploadType=media",
                  message, sandbox.bearer(token, {{"Content-Type", "message/rfc822"}})));
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(stored("gmail-000003.eml"), message);
}

TEST_F(Gmail, NumberingContinuesFromTheFilesPresent) {
  ASSERT_TRUE(sandbox.state().writeFile("mail/gmail-000007.eml", "To: x@example.com\r\n\r\nold"));
  ASSERT_TRUE(sandbox.state().writeFile("mail/graph-000042.eml", "To: y@example.com\r\n\r\nother"));
  ASSERT_TRUE(sandbox.state().writeFile("mail/gmail-notanumber.eml", "junk"));
  sandbox.start();
  token = sandbox.token(kGmailScope, kSender);
  ASSERT_EQ(send(rawBody("To: a@example.com\r\n\r\none")).status, 200);
  EXPECT_EQ(stored("gmail-000008.eml"), "To: a@example.com\r\n\r\none");
  sandbox.start();
  token = sandbox.token(kGmailScope, kSender);
  ASSERT_EQ(send(rawBody("To: a@example.com\r\n\r\ntwo")).status, 200);
  EXPECT_EQ(stored("gmail-000009.eml"), "To: a@example.com\r\n\r\ntwo");
  const std::vector<std::string> expected = {"gmail-000007.eml", "gmail-000008.eml",
                                             "gmail-000009.eml", "gmail-notanumber.eml",
                                             "graph-000042.eml"};
  EXPECT_EQ(sandbox.state().list("mail"), expected);
}

TEST_F(Gmail, RefusedMessages) {
  struct Case {
    const char* name;
    std::string body;
    std::string target;
    int status;
    std::string messageStart;
  };
  const std::vector<Case> cases = {
      {"not base64", R"({"raw":"***not base64***"})", kSend, 400, "Invalid value for ByteString: "},
      {"a lone base64 character", R"({"raw":"QUJDR"})", kSend, 400, "Invalid value for ByteString"},
      {"raw a number", R"({"raw":12})", kSend, 400, "Invalid value for ByteString"},
      {"no raw", R"({"threadId":"x"})", kSend, 400, "'raw' RFC822 payload message string"},
      {"empty raw", R"({"raw":""})", kSend, 400, "'raw' RFC822 payload message string"},
      {"body not json", "raw=abc", kSend, 400, "Invalid JSON payload received."},
      {"no recipient", rawBody("From: a@example.com\r\nSubject: s\r\n\r\nbody"), kSend, 400,
       "Recipient address required"},
      {"other user path", rawBody("To: a@example.com\r\n\r\nx"), "/gmail/v1/users/me/drafts", 404,
       "Not Found"},
      {"another user's mailbox", rawBody("To: a@example.com\r\n\r\nx"),
       "/gmail/v1/users/ann@example.com/messages/send", 403,
       "Delegation denied for booking@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.body, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorMessage(r).rfind(c.messageStart, 0), 0u) << r.body;
  }
  EXPECT_TRUE(sandbox.state().list("mail").empty());
}

// A service account signed in as itself has no mailbox: Gmail refuses it as a failed
// precondition; the impersonated user may name its mailbox by address as well as "me".
TEST_F(Gmail, AMailboxIsAUsersNotTheServiceAccounts) {
  const std::string own = sandbox.token(kGmailScope);
  auto r = sandbox.call(makeRequest("POST", kGmail, kSend, rawBody("To: a@example.com\r\n\r\nx"),
                                    sandbox.bearer(own, {{"Content-Type", "application/json"}})));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorMessage(r), "Precondition check failed.");
  EXPECT_NE(r.body.find("\"reason\":\"failedPrecondition\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"status\":\"FAILED_PRECONDITION\""), std::string::npos) << r.body;
  EXPECT_TRUE(sandbox.state().list("mail").empty());
  EXPECT_EQ(send(rawBody("To: a@example.com\r\n\r\nx"),
                 "/gmail/v1/users/Booking%40example.com/messages/send")
                .status,
            200);
}

}  // namespace
}  // namespace ov::sandbox::testing
