// Gmail sending against local fakes of Google's token endpoint and the Gmail API: every check in
// its order with nothing sent, the exact message inside "raw", the answers that count as sent,
// and no secret in any printed line. Binary attachments are taken apart again by Python's email
// package, a MIME reader that shares nothing with ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "fakes/fake_server.h"
#include "platform/crypto/base64.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "services/gmail/gmail.h"
#include "support/google_service_test.h"
#include "support/keys.h"
#include "support/test_support.h"

namespace {

using ov::fakes::FakeServer;
using ov::fakes::Misbehaviour;
using ov::fakes::RecordedRequest;
using ov::json::Object;
using ov::json::Value;
using namespace ov::services;

using ov::testing::jsonString;
using ov::testing::readFixture;
using ov::testing::reply;

// The fixture's token server hands out this value as the access token. Tests look for it in the
// Authorization header and make sure it is absent from printed lines.
constexpr const char* kToken = "ya29.GMAIL-TOKEN-THAT-MUST-NOT-LEAK";
constexpr const char* kSendPath = "/gmail/v1/users/me/messages/send";
// The default answer of the send route. It is a JSON object, which a 200 needs to count as sent.
constexpr const char* kSentAnswer =
    "{\"id\":\"18f0c0ffee\",\"threadId\":\"18f0c0ffee\","
    "\"labelIds\":[\"SENT\"]}";
const std::string kSuccess = "{\"success\":true,\"message\":\"Email sent successfully\"}\n";

// The whole line expected for a failure, newline included. The message goes through jsonString, so
// quotes inside it, as in a quoted server answer, arrive escaped just as in the printed line.
std::string failed(const std::string& message) {
  return "{\"success\":false,\"message\":" + jsonString(message) + "}\n";
}

bool startsWith(const std::string& s, const std::string& prefix) {
  // rfind with position 0 can match only at the very start, so the rest of the string is not
  // searched.
  return s.rfind(prefix, 0) == 0;
}

// The claims of the signed assertion in a token request's form body.
Value assertionClaims(const RecordedRequest& tokenRequest) {
  const std::string& body = tokenRequest.body;
  // Each way out before the end returns a null Value, so callers assert isObject() before they
  // look up a claim. The signature is not checked here.
  const auto at = body.find("assertion=");
  if (at == std::string::npos) return Value();
  // The 10 is the length of "assertion=". When no '&' follows, find gives npos, the count becomes
  // huge and substr stops at the end of the body, so the assertion may also be the last field.
  const std::string jwt = body.substr(at + 10, body.find('&', at) - at - 10);
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  // A JWT is three base64url segments joined by dots, and the claims are the middle one. For
  // "aa.bbb.cc" the dots are at 2 and 6, so 6 - 2 - 1 = 3 characters are taken from position 3.
  auto payload = ov::crypto::base64UrlDecode(jwt.substr(first + 1, second - first - 1));
  if (!payload) return Value();
  auto claims = ov::json::parse(*payload);
  return claims ? *claims : Value();
}

// The fixture points a service at the base class's two fake servers: token_ for signing in and
// api_, here called gmail_, for sending. A test changes data() or the servers' answers, calls
// run() for the printed line, and then reads what the servers recorded. Those records grow over
// all runs of one test, so counts cover every run so far.
class GmailTest : public ov::testing::GoogleServiceTest {
 protected:
  // gmail_ is bound by its member initialiser before this body runs, so answerSend can already use
  // it.
  GmailTest() : GoogleServiceTest(kToken) { answerSend(200, kSentAnswer); }

  // Sets what Gmail answers from now on. Tests call it again to change the answer. Status and body
  // are captured by value because the handler runs later, when a request arrives.
  void answerSend(int status, std::string body) {
    gmail_.on("POST", kSendPath,
              [status, body](const RecordedRequest&) { return reply(status, body); });
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // A complete, valid data object; tests change or remove its members.
  Object data() const {
    // Built anew on each call, so a test's changes never reach another run. It has no cc, bcc or
    // attachments, so unchanged it gives a single-part text message with only From, To and Subject
    // before the MIME headers.
    return Object{{"from", "Ann <ann@example.com>"}, {"to", "bob@example.com"},
                  {"subject", "Hello world"},        {"body", "Hi Bob,\nsee you.\n"},
                  {"jsonPrivateKeyPath", keyPath()}, {"impersonationEmail", "ann@example.com"}};
  }

  // Performs one send and returns the line the command would print. The new secret set must be in
  // ctx_ before the service is made from it, because the same set is then given to JsonResult for
  // the printing.
  std::string run(const Value& d) {
    // Each run has a secret set of its own, as each command of the front end has.
    ctx_.secrets = std::make_shared<ov::services::Secrets>();
    GmailService service = NewGmailService(ctx_);
    return ov::cli::JsonResult(service.Send(d), *ctx_.secrets);
  }
  std::string run(const Object& d) { return run(Value(d)); }

  // The messages Gmail received, decoded from "raw"; the body must be exactly {"raw":"..."} as
  // the JSON writer makes it, with base64url padding.
  std::vector<std::string> sentMessages() const {
    // Covers every request since the test began, oldest first, so after several runs the latest
    // message is back().
    std::vector<std::string> messages;
    for (const auto& r : gmail_.requests()) {
      auto body = ov::json::parse(r.body);
      // EXPECT is used throughout because ASSERT needs a function that returns void. A request
      // that fails a check is reported and then skipped by the continue statements below.
      EXPECT_TRUE(body && body->isObject() && body->asObject().size() == 1)
          << r.body.substr(0, 200);
      const Value* raw = body ? body->find("raw") : nullptr;
      EXPECT_TRUE(raw && raw->isString());
      if (!raw || !raw->isString()) continue;
      auto decoded = ov::crypto::base64UrlDecode(raw->asString());
      EXPECT_TRUE(decoded);
      if (!decoded) continue;
      // Encoding the decoded bytes again and comparing the whole body pins what decoding alone
      // could let through: spacing in the JSON, the alphabet and the padding.
      EXPECT_TRUE(r.body == *ov::json::toString(
                                Value(Object{{"raw", ov::crypto::base64UrlEncode(*decoded)}})));
      messages.push_back(*decoded);
    }
    return messages;
  }

  // An empty token_ record shows that the run failed before signing in, not merely before sending.
  void expectNothingSent() const {
    EXPECT_TRUE(token_.requests().empty());
    EXPECT_TRUE(gmail_.requests().empty());
  }

  FakeServer& gmail_ = api_;
};

// The boundary a multipart message declares in its header.
std::string boundaryOf(const std::string& message) {
  // The boundary is written without quotes, so it runs from the end of this marker to the next
  // CRLF. A message that is not multipart gives an empty string.
  const std::string marker = "Content-Type: multipart/mixed; boundary=";
  const auto at = message.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

TEST_F(GmailTest, SendsAPlainMessageInOneAuthorisedRequest) {
  Object d = data();
  // An empty string still counts as a cc and yields the bare "Cc: " line expected below; only an
  // absent or non-string cc leaves the header out.
  d["cc"] = "";
  d["bcc"] = "audits@example.com";
  EXPECT_EQ(run(d), kSuccess);

  const auto requests = gmail_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kSendPath);
  EXPECT_EQ(r.query, "alt=json&prettyPrint=false");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // The body goes out with its full length declared in advance and not in chunks, so the announced
  // size has to match the bytes exactly.
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));

  const auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  // Header lines end in CRLF, while the body keeps its bare line feeds exactly as given.
  EXPECT_EQ(messages[0],
            "From: Ann <ann@example.com>\r\n"
            "To: bob@example.com\r\n"
            "Cc: \r\n"
            "Bcc: audits@example.com\r\n"
            "Subject: Hello world\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "\r\n"
            "Hi Bob,\nsee you.\n");
  // The message's length is no multiple of three: its encoded form ends in padding, kept.
  ASSERT_NE(messages[0].size() % 3, 0u);
  // The last three characters are a padding sign, the closing quote and the brace. This message
  // has 184 bytes, one more than 61 groups of three, so its encoding ends in two signs; the check
  // holds for one or two.
  EXPECT_EQ(r.body.substr(r.body.size() - 3), "=\"}") << r.body;

  const auto tokens = token_.requests();
  ASSERT_EQ(tokens.size(), 1u);
  const Value claims = assertionClaims(tokens[0]);
  ASSERT_TRUE(claims.isObject());
  // The impersonated address appears twice, as sub and as prn, while iss is the service account's
  // own address from the key file.
  EXPECT_EQ(claims.find("scope")->asString(), "https://www.googleapis.com/auth/gmail.send");
  EXPECT_EQ(claims.find("sub")->asString(), "ann@example.com");
  EXPECT_EQ(claims.find("prn")->asString(), "ann@example.com");
  EXPECT_EQ(claims.find("iss")->asString(), "sa@proj.iam.gserviceaccount.com");
}

// One message layout: the changes made to data() and the three pieces of the message that vary.
// The test adds the MIME-Version line and the blank line between them.
struct LayoutCase {
  std::string name;
  Object changes;       // members set on the valid data (null removes the member)
  std::string headers;  // the expected header block up to the Content-Type line
  std::string contentType;
  std::string body;
};

TEST_F(GmailTest, SinglePartMessagesAreExactlyAsComposed) {
  const std::string standard = "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\n";
  const std::string plain = "text/plain; charset=\"UTF-8\"";
  const std::string html = "text/html; charset=\"UTF-8\"";
  const std::string hello = "Subject: Hello world\r\n";
  // Ten times é, two bytes each in UTF-8 and six characters each as =C3=A9. An encoded word may
  // have 75 characters; "=?utf-8?q?" takes 10 and "?=" takes 2, which leaves 63 for the text.
  const std::string tail = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  const std::vector<LayoutCase> cases = {
      {"html anywhere in the body",
       {{"body", "<!DOCTYPE x><html><p>Hi</p></html>"}},
       standard + hello,
       html,
       "<!DOCTYPE x><html><p>Hi</p></html>"},
      {"upper-case HTML is plain text",
       {{"body", "<HTML><p>Hi</p></HTML>"}},
       standard + hello,
       plain,
       "<HTML><p>Hi</p></HTML>"},
      {"cc and bcc of another type are left out",
       {{"cc", 5}, {"bcc", Value()}},
       standard + hello,
       plain,
       "Hi Bob,\nsee you.\n"},
      {"attachments that are not an array are ignored",
       {{"attachments", Object{{"filePath", "/etc/passwd"}, {"mimeType", "text/plain"}}}},
       standard + hello,
       plain,
       "Hi Bob,\nsee you.\n"},
      {"attachments as a string are ignored",
       {{"attachments", "/etc/passwd"}},
       standard + hello,
       plain,
       "Hi Bob,\nsee you.\n"},
      {"line breaks leave the address headers",
       {{"from", "Ann\r\n<ann@example.com>\nBcc: all@example.com"},
        {"to", "bob@example.com\r\n"},
        {"cc", "\ncarl@example.com"}},
       "From: Ann<ann@example.com>Bcc: all@example.com\r\nTo: bob@example.com\r\n"
       "Cc: carl@example.com\r\n" +
           hello,
       plain,
       "Hi Bob,\nsee you.\n"},
      {"a subject with a line break is encoded",
       {{"subject", "Hi\r\nBcc: x"}},
       standard + "Subject: =?utf-8?q?Hi=0D=0ABcc:_x?=\r\n",
       plain,
       "Hi Bob,\nsee you.\n"},
      // "xxxx" and nine é fill 58 of a word's 63 characters; the tenth é (six more) goes to a
      // second word whole, never split between its two bytes.
      {"a non-ASCII subject splits between characters",
       {{"subject", "xxxx" + tail}},
       standard + "Subject: =?utf-8?q?xxxx" + std::string() +
           "=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9?= =?utf-8?q?=C3=A9?=\r\n",
       plain,
       "Hi Bob,\nsee you.\n"},
      {"an empty body and subject",
       {{"body", ""}, {"subject", ""}},
       standard + "Subject: \r\n",
       plain,
       ""},
  };
  for (const auto& c : cases) {
    Object d = data();
    for (const auto& [key, value] : c.changes) {
      // Every value is stored as it is, null included, so the bcc case hands the service a member
      // that is present but null.
      d[key] = value;
    }
    ASSERT_EQ(run(d), kSuccess) << c.name;
    const auto messages = sentMessages();
    ASSERT_FALSE(messages.empty()) << c.name;
    // Earlier cases' messages are still in the list, so only the last one belongs to this case.
    EXPECT_EQ(messages.back(), c.headers + "MIME-Version: 1.0\r\nContent-Type: " + c.contentType +
                                   "\r\n\r\n" + c.body)
        << c.name;
  }
}

TEST_F(GmailTest, AnEmptyAttachmentListMakesAMultipartWithTheTextPartAlone) {
  Object d = data();
  // Being an array is what makes the message multipart, not having entries: an empty array does
  // it, while the object and the string in the layout cases do not.
  d["attachments"] = ov::json::Array{};
  d["body"] = "<html><body>Hi</body></html>";
  ASSERT_EQ(run(d), kSuccess);
  const auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string b = boundaryOf(messages[0]);
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
  // The CRLF before the closing delimiter belongs to the delimiter, not to the text, so a reader
  // gets the body back without an added line end.
  EXPECT_EQ(messages[0],
            "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: Hello world\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" +
                b +
                "\r\n\r\n"
                "--" +
                b +
                "\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n\r\n"
                "<html><body>Hi</body></html>"
                "\r\n--" +
                b + "--\r\n");

  // A fresh boundary for every message.
  ASSERT_EQ(run(d), kSuccess);
  EXPECT_NE(boundaryOf(sentMessages().back()), b);
}

TEST_F(GmailTest, TwoAttachmentsAreBase64PartsWithSafeHeaders) {
  // The length is given because the literal holds a NUL, at which a plain conversion would stop.
  // The 14 bytes are the 13 written ones and the literal's own closing NUL; the file and the
  // expected text both use this string, so they agree.
  const std::string pdf("%PDF-1.7\n\0\r\xff\xfe", 14);
  dir_.write("report.pdf", pdf);
  std::filesystem::create_directories(dir_.path() / "sub");
  // On this system a backslash is part of a file name; the name shown treats it as a separator.
  dir_.write("sub/old\\say \"hi\".txt", "hi");
  Object d = data();
  d["attachments"] =
      ov::json::Array{Object{{"filePath", path("report.pdf")}, {"mimeType", "application/pdf"}},
                      // The type's line break must not start a header of its own.
                      Object{{"filePath", path("sub/old\\say \"hi\".txt")},
                             {"mimeType", "text/plain\r\nX-Injected: 1"}}};
  ASSERT_EQ(run(d), kSuccess);
  const auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string b = boundaryOf(messages[0]);
  ASSERT_EQ(b.size(), 60u);
  // Two line ends stand between a file's base64 and the next delimiter: one closes the encoded
  // line, the other belongs to the delimiter. Both files fit on one encoded line; "hi" becomes
  // "aGk=". In the file name the quotes are escaped with backslashes, and the type loses its line
  // break, so "X-Injected: 1" stays part of the Content-Type value.
  EXPECT_EQ(messages[0],
            "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: Hello world\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" +
                b + "\r\n\r\n--" + b +
                "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\nHi Bob,\nsee you.\n"
                "\r\n--" +
                b +
                "\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/pdf\r\n\r\n" +
                ov::crypto::base64Encode(pdf) + "\r\n\r\n--" + b +
                "\r\nContent-Disposition: attachment; filename=\"say \\\"hi\\\".txt\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: text/plainX-Injected: 1\r\n\r\n"
                "aGk=\r\n"
                "\r\n--" +
                b + "--\r\n");
}

TEST_F(GmailTest, ChecksComeInOrderAndStopBeforeAnythingIsSent) {
  // a.txt has two uses: a readable attachment, and a key file that is not JSON. bad.json is valid
  // JSON of the wrong key type, and empty.json can be read but has no content.
  dir_.write("a.txt", "a");
  dir_.write("empty.json", "");
  dir_.write("bad.json", "{\"type\":\"authorized_user\"}");
  const Object key = ov::json::parse(keyFile_)->asObject();
  auto without = [&](std::vector<std::string> keys) {
    Object d = data();
    for (const auto& k : keys) d.erase(k);
    return d;
  };
  // Takes the object by value and returns it changed, so calls can be nested to put two faults
  // into one input.
  auto with = [&](Object d, const std::string& k, Value v) {
    d[k] = std::move(v);
    return d;
  };
  auto attach = [&](ov::json::Array entries) { return with(data(), "attachments", entries); };
  const Object file = Object{{"filePath", path("a.txt")}, {"mimeType", "text/plain"}};
  // The data is a Value and not an Object, because the first cases are not objects at all.
  struct Case {
    Value data;
    std::string message;
  };
  // The rows follow the order of the checks: the data's type, then from, to, subject and body,
  // then reading the key path, having a key, the impersonation address, decoding the key, and last
  // the attachments one by one. Rows with two faults prove the order: with from and to both 1, the
  // error names from. An empty path is still tried and fails as unreadable, a path that is not a
  // string counts as not given, and an empty key file counts as no key.
  const std::vector<Case> cases = {
      {Value(ov::json::Array{Value(1)}), "Invalid data format"},
      {Value(), "Invalid data format"},
      {Value("{}"), "Invalid data format"},
      {Value(Object{}), "from field is not a string"},
      {with(data(), "from", Value()), "from field is not a string"},
      {with(with(data(), "from", 1), "to", 1), "from field is not a string"},
      {with(data(), "to", ov::json::Array{"bob@example.com"}), "to field is not a string"},
      {without({"subject", "body"}), "subject field is not a string"},
      {with(data(), "body", Object{}), "body field is not a string"},
      {with(without({"body"}), "jsonPrivateKeyPath", ""), "body field is not a string"},
      {with(data(), "jsonPrivateKeyPath", ""), "Failed to read jsonPrivateKeyPath"},
      {with(data(), "jsonPrivateKeyPath", path("missing.json")),
       "Failed to read jsonPrivateKeyPath"},
      {with(data(), "jsonPrivateKeyPath", dir_.path().string()),
       "Failed to read jsonPrivateKeyPath"},
      {with(data(), "jsonPrivateKeyPath", "/dev/zero"), "Failed to read jsonPrivateKeyPath"},
      // The inline key wins, but a path that is given must still be readable.
      {with(with(data(), "jsonPrivateKeyPath", path("missing.json")), "jsonPrivateKey", key),
       "Failed to read jsonPrivateKeyPath"},
      {without({"jsonPrivateKeyPath"}), "jsonPrivateKeyPath or jsonPrivateKey is required"},
      {with(data(), "jsonPrivateKeyPath", 5), "jsonPrivateKeyPath or jsonPrivateKey is required"},
      {with(without({"jsonPrivateKeyPath"}), "jsonPrivateKey", keyFile_),
       "jsonPrivateKeyPath or jsonPrivateKey is required"},
      {with(data(), "jsonPrivateKeyPath", path("empty.json")),
       "jsonPrivateKeyPath or jsonPrivateKey is required"},
      {without({"impersonationEmail"}), "impersonationEmail field is not a string"},
      {with(data(), "impersonationEmail", Value()), "impersonationEmail field is not a string"},
      {with(without({"impersonationEmail"}), "jsonPrivateKeyPath", path("bad.json")),
       "impersonationEmail field is not a string"},
      {with(data(), "jsonPrivateKeyPath", path("bad.json")), "Unable to parse client secret file"},
      {with(data(), "jsonPrivateKeyPath", path("a.txt")), "Unable to parse client secret file"},
      {with(without({"jsonPrivateKeyPath"}), "jsonPrivateKey",
            Object{{"type", "service_account"}, {"client_email", 5}}),
       "Unable to parse client secret file"},
      {with(with(data(), "jsonPrivateKeyPath", path("bad.json")), "attachments",
            ov::json::Array{1}),
       "Unable to parse client secret file"},
      {attach({1}), "Attachment is not a map"},
      {attach({Object{}}), "Attachment missing 'filePath'"},
      {attach({Object{{"filePath", 5}, {"mimeType", "text/plain"}}}),
       "Attachment missing 'filePath'"},
      {attach({Object{{"filePath", path("a.txt")}}}), "Attachment missing 'mimeType'"},
      {attach({Object{{"filePath", path("missing.txt")}, {"mimeType", "text/plain"}}}),
       "Failed to read attachment file"},
      {attach({Object{{"filePath", dir_.path().string()}, {"mimeType", "text/plain"}}}),
       "Failed to read attachment file"},
      {attach({Object{{"filePath", path("a.txt") + "/x"}, {"mimeType", "text/plain"}}}),
       "Failed to read attachment file"},
      // An endless source ends at the attachments' limit instead of growing the run.
      {attach({Object{{"filePath", "/dev/zero"}, {"mimeType", "text/plain"}}}),
       "Failed to read attachment file"},
      // The first file is read, then the second entry fails.
      {attach({file, 7}), "Attachment is not a map"},
      {attach({file, Object{{"filePath", path("missing.txt")}, {"mimeType", "x"}}}),
       "Failed to read attachment file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.data), failed(c.message)) << c.message;
  }
  // One check is enough for all cases, since the servers keep every request since the test began.
  expectNothingSent();
}

TEST_F(GmailTest, AttachmentsTogetherAreLimitedAndOverTheLimitNothingIsSent) {
  // Sparse files: 40 MiB and 30 MiB of zeros without using the disk. Each alone is fine; together
  // they pass the 64 MiB that all files of one message may hold.
  for (const char* name : {"a.bin", "b.bin"}) dir_.write(name, "");
  // resize_file needs an existing file, hence the empty writes first. 40 MiB and 30 MiB make 70
  // MiB, 6 MiB over the limit, so the first file is read and the second one fails.
  std::filesystem::resize_file(path("a.bin"), 40u << 20);
  std::filesystem::resize_file(path("b.bin"), 30u << 20);
  Object d = data();
  d["attachments"] =
      ov::json::Array{Object{{"filePath", path("a.bin")}, {"mimeType", "application/zip"}},
                      Object{{"filePath", path("b.bin")}, {"mimeType", "application/zip"}}};
  EXPECT_EQ(run(d), failed("Failed to read attachment file"));
  expectNothingSent();
}

TEST_F(GmailTest, TheInlineKeyWinsAndImpersonationMayBeEmpty) {
  // The file is readable but is not a key file: only the inline object is decoded.
  dir_.write("bad.json", "{\"type\":\"authorized_user\"}");
  Object key = ov::json::parse(keyFile_)->asObject();
  // The changed address tells the keys apart: it can reach the iss claim only from the inline
  // object.
  key["client_email"] = "inline@proj.iam.gserviceaccount.com";
  Object d = data();
  // Decoding this file would end in "Unable to parse client secret file", so success shows that it
  // was read but not used as the key.
  d["jsonPrivateKeyPath"] = path("bad.json");
  d["jsonPrivateKey"] = key;
  // An empty string passes the check that the field is a string, but adds no sub or prn claim, so
  // the account acts as itself.
  d["impersonationEmail"] = "";
  ASSERT_EQ(run(d), kSuccess);

  d.erase("jsonPrivateKeyPath");
  ASSERT_EQ(run(d), kSuccess);

  const auto tokens = token_.requests();
  // Each run signs in by itself; no token is carried over from one run to the next.
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& t : tokens) {
    const Value claims = assertionClaims(t);
    ASSERT_TRUE(claims.isObject());
    EXPECT_EQ(claims.find("iss")->asString(), "inline@proj.iam.gserviceaccount.com");
    EXPECT_EQ(claims.find("sub"), nullptr);
    EXPECT_EQ(claims.find("prn"), nullptr);
  }
  EXPECT_EQ(gmail_.requests().size(), 2u);
}

// One answer from Gmail and the line it must lead to. prefixOnly is for lines that end in the JSON
// parser's own wording, which the test leaves open.
struct AnswerCase {
  std::string name;
  int status;
  std::string body;
  std::string line;  // the whole line, or its start when `prefixOnly`
  bool prefixOnly = false;
};

TEST_F(GmailTest, OnlyA2xxWithAJsonObjectOrA204CountsAsSent) {
  // A 204 needs no body, but a 200 with an empty one fails because there is no JSON to decode. A
  // Google error object is shortened to its code, message and first reason, while an error body
  // that is not JSON is quoted as it came.
  const std::vector<AnswerCase> cases = {
      {"ok", 200, kSentAnswer, kSuccess},
      {"created", 201, "{}", kSuccess},
      {"no content", 204, "", kSuccess},
      {"google error", 400,
       "{\"error\":{\"code\":400,\"message\":\"Invalid To header\",\"errors\":[{\"message\":"
       "\"Invalid To header\",\"domain\":\"global\",\"reason\":\"invalidArgument\"}],"
       "\"status\":\"INVALID_ARGUMENT\"}}",
       failed("Unable to send email: googleapi: Error 400: Invalid To header, invalidArgument")},
      {"server error", 500, "upstream broke",
       failed("Unable to send email: googleapi: got HTTP response code 500 with body: upstream "
              "broke")},
      {"not json", 200, "<html>ok</html>",
       "{\"success\":false,\"message\":\"Unable to send email: cannot decode the sent message: ",
       true},
      {"json but no object", 200, "[\"SENT\"]",
       failed("Unable to send email: the sent message is a json array, not an object")},
      {"empty 200", 200, "",
       "{\"success\":false,\"message\":\"Unable to send email: cannot decode the sent message: ",
       true},
  };
  for (const auto& c : cases) {
    answerSend(c.status, c.body);
    const std::string line = run(data());
    if (c.prefixOnly) {
      EXPECT_TRUE(startsWith(line, c.line)) << c.name << ": " << line;
    } else {
      EXPECT_EQ(line, c.line) << c.name;
    }
  }
  // Exactly one request per case: no failing answer, not even the 500, makes the service send
  // again.
  EXPECT_EQ(gmail_.requests().size(), cases.size());
}

TEST_F(GmailTest, BrokenConnectionsAndRefusedSignInsAreSendFailures) {
  struct Case {
    std::string name;
    Misbehaviour misbehaviour;
    std::string start;
  };
  // Only the start of each message is fixed, because more transport detail may follow. The text is
  // put into the expected line without escaping, so it must hold no quotes or backslashes.
  const std::vector<Case> cases = {
      {"reset", Misbehaviour::ResetConnection, "Unable to send email: failure when receiving data"},
      {"garbage", Misbehaviour::Garbage, "Unable to send email: unsupported protocol"},
      {"truncated", Misbehaviour::TruncatedBody,
       "Unable to send email: transferred a partial file"},
  };
  for (const auto& c : cases) {
    gmail_.misbehave(c.misbehaviour);
    const std::string line = run(data());
    EXPECT_TRUE(startsWith(line, "{\"success\":false,\"message\":\"" + c.start))
        << c.name << ": " << line;
  }
  // Each was sent once and never again.
  EXPECT_EQ(gmail_.requests().size(), cases.size());
  // With the server answering normally again, the unchanged count at the end shows that the
  // refused sign-in alone kept the last message back.
  gmail_.misbehave(Misbehaviour::None);

  token_.on("POST", "/token", [](const RecordedRequest&) {
    return reply(401,
                 "{\"error\":\"unauthorized_client\",\"error_description\":\"Client is "
                 "unauthorized to retrieve access tokens using this method\"}");
  });
  // The token endpoint's whole answer is part of the error text, which is why the next test has
  // that endpoint echo secrets.
  EXPECT_EQ(run(data()),
            failed("Unable to send email: oauth2: cannot fetch token: token endpoint answered "
                   "status 401: {\"error\":\"unauthorized_client\",\"error_description\":\"Client "
                   "is unauthorized to retrieve access tokens using this method\"}"));
  EXPECT_EQ(gmail_.requests().size(), cases.size());
}

TEST_F(GmailTest, NoSecretReachesAnyPrintedLine) {
  const std::string pem = readFixture("keys/rsa_pkcs8.pem");
  const std::string keyBody = ov::testing::pemBody(pem);
  std::vector<std::string> lines;
  // The token endpoint refuses and echoes the request (with the signed assertion) back.
  token_.on("POST", "/token", [](const RecordedRequest& r) {
    // The request body holds the signed assertion, so an error line that quoted this answer
    // unchanged would print it.
    return reply(400, "{\"error\":\"invalid_grant\",\"echo\":" + jsonString(r.body) + "}");
  });
  lines.push_back(run(data()));
  Object inlineKey = data();
  inlineKey.erase("jsonPrivateKeyPath");
  inlineKey["jsonPrivateKey"] = ov::json::parse(keyFile_)->asObject();
  lines.push_back(run(inlineKey));
  // A damaged key, inline and in the file.
  Object damaged = inlineKey;
  // Half of the PEM text loses its end, and the file version below loses its first 40 characters.
  // Both are still strings in well-formed JSON, so it is reading the key itself that fails.
  damaged["jsonPrivateKey"].asObject()["private_key"] = pem.substr(0, pem.size() / 2);
  lines.push_back(run(damaged));
  dir_.write("key.json",
             ov::testing::serviceAccountKeyFile(token_.baseUrl() + "/token", pem.substr(40)));
  lines.push_back(run(data()));
  // A key file that is not one, holding the key.
  dir_.write("key.json", "{\"type\":\"x\",\"private_key\":" + jsonString(pem) + "}");
  lines.push_back(run(data()));
  // The good key must be back, and the token endpoint must issue tokens again, or the runs below
  // would stop early and never have an access token that could leak.
  dir_.write("key.json", keyFile_);
  // Signed in; Gmail refuses, breaks the connection, answers garbage.
  issueToken();
  answerSend(403, "{\"error\":{\"code\":403,\"message\":\"Delegation denied\"}}");
  lines.push_back(run(data()));
  for (auto m : {Misbehaviour::ResetConnection, Misbehaviour::Garbage}) {
    gmail_.misbehave(m);
    lines.push_back(run(data()));
  }

  // Five runs fail at the key or at signing in, three at Gmail. The count makes sure none of them
  // was left out of the checks.
  ASSERT_EQ(lines.size(), 8u);
  for (const auto& line : lines) {
    // Requiring a failure keeps the checks below meaningful: a success line is a fixed text in
    // which nothing could leak.
    EXPECT_TRUE(startsWith(line, "{\"success\":false,")) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_FALSE(ov::testing::leaksAny(line, keyBody)) << line;
    // Base64 turns an opening brace, a quote and a letter into these three characters, so the
    // search finds a JWT's header as well as its claims.
    EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;  // a JWT's first bytes
  }
}

// ---- an independent reader: Python's email package ----

struct PythonPart {
  // One part as Python reads it. The content is the bytes after the transfer encoding is undone,
  // so it can be compared directly with the original file.
  std::string contentType;
  std::string disposition;
  std::string filename;
  std::string transferEncoding;
  std::string content;
};

struct PythonView {
  std::string contentType;
  std::vector<std::string> defects;
  std::vector<PythonPart> parts;
};

// Turns two hex digits into one byte, "4a" into 0x4A. Hex is needed because a JSON string cannot
// carry arbitrary bytes. An odd last digit is dropped, and stoi throws when a pair does not start
// with a hex digit.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs mime_parts.py on the message; fails the test when Python cannot be run.
PythonView parseWithPython(const std::string& message) {
  // The file has to exist until Python has read it. It lives to the end of this function, and
  // pclose below waits for the process first.
  ov::testing::TempFile file(message, "message.eml");
  const std::string command =
      std::string(OV_PYTHON3) + " " + OV_MIME_PARTS_SCRIPT + " '" + file.path() + "'";
  // When the pipe cannot be opened, the output stays empty, and the check that it parses as an
  // object reports the failure.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  PythonView view;
  auto parsed = ov::json::parse(output);
  EXPECT_TRUE(parsed && parsed->isObject()) << command << ": " << output.substr(0, 300);
  // EXPECT does not stop the function, so this return is what keeps the lookups below from using a
  // missing result. The caller then gets an empty view.
  if (!parsed || !parsed->isObject()) return view;
  view.contentType = parsed->find("contentType")->asString();
  for (const auto& d : parsed->find("defects")->asArray()) view.defects.push_back(d.asString());
  for (const auto& p : parsed->find("parts")->asArray()) {
    view.parts.push_back({p.find("contentType")->asString(), p.find("disposition")->asString(),
                          p.find("filename")->asString(), p.find("transferEncoding")->asString(),
                          fromHex(p.find("hex")->asString())});
  }
  return view;
}

TEST_F(GmailTest, BinaryAttachmentsSurviveAsAnIndependentReaderSeesThem) {
  // Every byte value, NUL and bare CR and LF among them, a line far longer than mail allows, a
  // fake delimiter line, and enough bytes that the body is made in many pieces.
  std::string binary;
  // Since 7 is odd, b * 7 takes each of the 256 byte values once per round, and the round number
  // shifts where they stand. 1200 rounds give 307,200 bytes.
  for (int round = 0; round < 1200; ++round) {
    for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>((b * 7 + round) & 0xFF));
  }
  binary += std::string(10000, 'x') + "\r\n--not-a-boundary--\r\n.\r\n\n\r\0";
  // The text ends in CRLF on purpose: base64 must keep that line end apart from the one before the
  // delimiter.
  const std::string text = "line one\r\nline two, caf\xc3\xa9\r\n";
  dir_.write("scan.pdf", binary);
  dir_.write("notes.txt", text);
  dir_.write("empty.dat", "");
  Object d = data();
  d["body"] = "<html><body><p>Bonjour</p></body></html>";
  d["subject"] = "Rapport \xc3\xa9t\xc3\xa9 2024";
  d["attachments"] = ov::json::Array{
      Object{{"filePath", path("scan.pdf")}, {"mimeType", "application/pdf"}},
      Object{{"filePath", path("notes.txt")}, {"mimeType", "text/plain; charset=utf-8"}},
      Object{{"filePath", path("empty.dat")}, {"mimeType", "application/octet-stream"}}};
  ASSERT_EQ(run(d), kSuccess);
  const auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 1u);

  const PythonView view = parseWithPython(messages[0]);
  EXPECT_EQ(view.contentType, "multipart/mixed");
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(view.defects.empty()) << view.defects.front();
  // The text part comes first and the three files follow in the order given, hence the i + 1
  // below.
  ASSERT_EQ(view.parts.size(), 4u);
  EXPECT_EQ(view.parts[0].contentType, "text/html");
  EXPECT_EQ(view.parts[0].disposition, "");
  EXPECT_EQ(view.parts[0].content, "<html><body><p>Bonjour</p></body></html>");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"scan.pdf", binary}, {"notes.txt", text}, {"empty.dat", ""}};
  // Python reports the type without its parameters, so the charset given for notes.txt does not
  // appear here.
  const std::vector<std::string> types = {"application/pdf", "text/plain",
                                          "application/octet-stream"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PythonPart& p = view.parts[i + 1];
    EXPECT_EQ(p.disposition, "attachment") << i;
    EXPECT_EQ(p.filename, files[i].first) << i;
    EXPECT_EQ(p.contentType, types[i]) << i;
    EXPECT_EQ(p.transferEncoding, "base64") << i;
    EXPECT_EQ(p.content.size(), files[i].second.size()) << p.filename;
    // Comparing inside EXPECT_TRUE keeps hundreds of kilobytes of binary out of the failure
    // output; the size check before it gives a first hint.
    EXPECT_TRUE(p.content == files[i].second) << p.filename;
  }
}

}  // namespace
