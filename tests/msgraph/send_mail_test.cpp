// Graph's sendMail against local fakes of the token endpoint and Graph: the exact request, every
// check in its order with nothing sent, the answers that count as sent, broken connections, the
// attachments' limit, and no credential in any printed line.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/connect_proxy.h"
#include "msgraph/graph_fixture.h"
#include "platform/json/writer.h"
#include "services/msgraph/graph_auth.h"

namespace ov::testing {
namespace {

using fakes::Misbehaviour;
using fakes::RecordedRequest;
using json::Array;
using json::Object;
using json::Value;

const std::string kSent = "{\"success\":true,\"message\":\"Email sent successfully\"}\n";
const std::string kSendPath = "/users/ann@example.com/sendMail";
// The body of data() as Graph receives it.
const std::string kPlainBody =
    "{\"message\":{\"body\":{\"content\":\"Hi Bob\",\"contentType\":\"Text\"},"
    "\"subject\":\"Hello\","
    "\"toRecipients\":[{\"emailAddress\":{\"address\":\"bob@example.org\"}}]},"
    "\"saveToSentItems\":true}";

class SendMailTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    answerGraph("POST", kSendPath, 202, "");
  }

  // A complete, valid data object with a ready token; tests change or remove its members.
  static Object data() {
    return Object{{"accessToken", "ready"},
                  {"from", "ann@example.com"},
                  {"to", "bob@example.org"},
                  {"subject", "Hello"},
                  {"body", "Hi Bob"}};
  }
  // The same, signing in with the client-credentials grant.
  static Object withGrant(Object d) {
    d.erase("accessToken");
    d["tenantID"] = "tenant-1";
    d["clientID"] = "client-1";
    d["clientSecret"] = kSecret;
    return d;
  }

  std::string send(const Value& d) {
    // Each run has a secret set of its own, as each command of the front end has.
    ctx_.secrets = std::make_shared<services::Secrets>();
    services::MSGraphService service = services::NewMSGraphService(ctx_);
    return cli::JsonResult(service.SendMail(d), *ctx_.secrets);
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  void expectNothingSent() const {
    EXPECT_TRUE(login_.requests().empty());
    EXPECT_TRUE(graph_.requests().empty());
  }

  TempDir dir_;
};

Object with(Object d, const std::string& key, Value value) {
  d[key] = std::move(value);
  return d;
}

Object without(Object d, const std::string& key) {
  d.erase(key);
  return d;
}

TEST_F(SendMailTest, SendsTheExactBodyWithTwoAttachments) {
  // A PNG's first bytes and bytes whose base64 holds "+", "/" and padding.
  const std::string png("\x89PNG\r\n\x1a\n\0\xfb\xef\xbe\xff\xfe<&>", 17);
  // Here a backslash and a colon are part of a file name; the name Graph gets is what follows
  // the last backslash, as when the product hands over a Windows path.
  const std::string pngPath = dir_.write("C:\\Users\\ann\\scan \"1\".png", png);
  const std::string emptyPath = dir_.write("empty.txt", "");
  Object d = withGrant(data());
  d["to"] = "Ann Lee <ann@x.org>; bob@y.org";
  d["subject"] = "Q3 <plan> & \"notes\"";
  d["body"] = "Line 1\nLine 2\xe2\x80\xa8";
  // Members an attachment has beyond "filePath" are not read.
  d["attachments"] = Array{Object{{"filePath", pngPath}},
                           Object{{"filePath", emptyPath}, {"mimeType", "text/plain"}}};
  EXPECT_EQ(send(d), kSent);

  ASSERT_EQ(login_.requests().size(), 1u);
  const auto seen = graph_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1.0" + kSendPath);
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(ourHeaders(r), (std::set<std::string>{"authorization", "content-type"}));
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(r.body,
            "{\"message\":{\"attachments\":["
            "{\"@odata.type\":\"#microsoft.graph.fileAttachment\","
            "\"contentBytes\":\"iVBORw0KGgoA++++//48Jj4=\",\"name\":\"scan \\\"1\\\".png\"},"
            "{\"@odata.type\":\"#microsoft.graph.fileAttachment\",\"contentBytes\":\"\","
            "\"name\":\"empty.txt\"}],"
            "\"body\":{\"content\":\"Line 1\\nLine 2\\u2028\",\"contentType\":\"Text\"},"
            "\"subject\":\"Q3 \\u003cplan\\u003e \\u0026 \\\"notes\\\"\","
            "\"toRecipients\":[{\"emailAddress\":{\"address\":\"ann@x.org\",\"name\":\"Ann Lee\"}},"
            "{\"emailAddress\":{\"address\":\"bob@y.org\"}}]},\"saveToSentItems\":true}");
}

TEST_F(SendMailTest, AttachmentsThatAreNotAListOrAnEmptyListAddNothing) {
  const std::string file = dir_.write("a.txt", "a");
  const struct {
    const char* what;
    Object data;
    std::string body;
  } cases[] = {
      {"an empty list", with(data(), "attachments", Array{}), kPlainBody},
      {"an object", with(data(), "attachments", Object{{"filePath", file}}), kPlainBody},
      {"a path as a string", with(data(), "attachments", file), kPlainBody},
      {"null", with(data(), "attachments", Value()), kPlainBody},
      {"an empty subject and body", with(with(data(), "subject", ""), "body", ""),
       "{\"message\":{\"body\":{\"content\":\"\",\"contentType\":\"Text\"},\"subject\":\"\","
       "\"toRecipients\":[{\"emailAddress\":{\"address\":\"bob@example.org\"}}]},"
       "\"saveToSentItems\":true}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.data), kSent) << c.what;
    ASSERT_FALSE(graph_.requests().empty());
    EXPECT_EQ(graph_.requests().back().body, c.body) << c.what;
  }
  EXPECT_EQ(graph_.requests().size(), std::size(cases));
}

TEST_F(SendMailTest, ChecksComeInOrderAndStopBeforeAnythingIsSent) {
  const std::string file = dir_.write("a.txt", "a");
  const std::string missing = path("missing.txt");
  const std::string folder = dir_.path().string();
  auto attach = [](Array entries) { return with(data(), "attachments", std::move(entries)); };
  const Object noToken = without(data(), "accessToken");
  struct Case {
    Value data;
    std::string message;
  };
  std::vector<Case> cases = {
      {Value(Array{Value(1)}), "Invalid data format"},
      {Value(), "Invalid data format"},
      {Value("{}"), "Invalid data format"},
      // Without a usable token the grant's keys come first; a token that is not a string, or
      // empty, is no token.
      {Value(Object{}), std::string(services::kTenantIDRequired)},
      {with(noToken, "accessToken", 5), std::string(services::kTenantIDRequired)},
      {with(with(with(noToken, "accessToken", ""), "tenantID", "t"), "clientID", "c"),
       std::string(services::kClientSecretRequired)},
      {with(Object{}, "accessToken", "ready"), "from is required"},
      {with(data(), "from", ""), "from is required"},
      {with(with(data(), "from", 5), "to", 5), "from is required"},
      {without(data(), "to"), "to is required"},
      {with(data(), "to", Array{"bob@example.org"}), "to is required"},
      {with(data(), "to", ""), "to is required"},
      {without(without(data(), "subject"), "body"), "subject is required"},
      {with(data(), "subject", Value()), "subject is required"},
      {with(data(), "subject", 5), "subject is required"},
      {without(data(), "body"), "body is required"},
      {with(with(data(), "body", Array{}), "to", "???"), "body is required"},
      // The recipients are parsed after the four keys are checked.
      {with(data(), "to", " \t\xe3\x80\x80 "), "to is required"},
      {with(data(), "to", "bob@example.org, bob"),
       "invalid recipient \"bob\": mail: missing @ in addr-spec"},
      {with(data(), "to", ",;,"), "invalid recipient list: mail: no address"},
      {with(data(), "to", "<>; Name <  >"),
       "invalid recipient list: mail: empty address in angle brackets"},
      {with(attach({1}), "to", "bob"), "invalid recipient \"bob\": mail: missing @ in addr-spec"},
      // Then the attachments, one after another.
      {attach({1}), "attachment must be an object"},
      {attach({Array{}}), "attachment must be an object"},
      {attach({Object{}}), "attachment missing filePath"},
      {attach({Object{{"filePath", ""}}}), "attachment missing filePath"},
      {attach({Object{{"filePath", 5}}}), "attachment missing filePath"},
      {attach({Object{{"filepath", file}}}), "attachment missing filePath"},
      {attach({Object{{"filePath", missing}}}),
       "failed reading attachment: open " + missing + ": no such file or directory"},
      {attach({Object{{"filePath", folder}}}),
       "failed reading attachment: read " + folder + ": is a directory"},
      {attach({Object{{"filePath", file + "/x"}}}),
       "failed reading attachment: open " + file + "/x: not a directory"},
      {attach({Object{{"filePath", file}}, 7}), "attachment must be an object"},
      {attach({Object{{"filePath", file}}, Object{{"filePath", missing}}, 7}),
       "failed reading attachment: open " + missing + ": no such file or directory"},
  };
  // Permissions bind everyone but the superuser.
  if (::geteuid() != 0) {
    const std::string locked = dir_.write("locked.txt", "secret");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    cases.push_back({attach({Object{{"filePath", locked}}}),
                     "failed reading attachment: open " + locked + ": permission denied"});
  }
  for (const auto& c : cases) {
    const std::string text = json::toString(c.data).value_or("?");
    EXPECT_EQ(send(c.data), failed(c.message)) << text.substr(0, 300);
  }
  expectNothingSent();
}

TEST_F(SendMailTest, TheTokenIsFetchedBeforeTheMailsOwnKeysAreRead) {
  EXPECT_EQ(send(withGrant(without(data(), "from"))), failed("from is required"));
  EXPECT_EQ(send(withGrant(with(data(), "attachments", Array{1}))),
            failed("attachment must be an object"));
  EXPECT_EQ(login_.requests().size(), 2u);
  // A refused sign-in is reported in preference to the missing key.
  answerToken(401, "{\"error\":\"invalid_client\"}");
  EXPECT_EQ(
      send(withGrant(without(data(), "from"))),
      failed("failed to get access token, status: 401, body: {\"error\":\"invalid_client\"}"));
  EXPECT_EQ(login_.requests().size(), 3u);
  EXPECT_TRUE(graph_.requests().empty());
}

TEST_F(SendMailTest, AGivenTokenIsUsedAsItStandsBlanksIncluded) {
  // Graph takes only the token the grant hands out.
  graph_.on("POST", "/v1.0" + kSendPath, [](const RecordedRequest& r) {
    return reply(r.header("Authorization") == std::string("Bearer ") + kToken ? 202 : 401,
                 "{\"error\":{\"code\":\"InvalidAuthenticationToken\"}}");
  });
  answerGraph("GET", "/users/u/events/e", 200, "{}");
  const Object blanks = with(withGrant(data()), "accessToken", "   ");
  EXPECT_EQ(send(blanks), failed("request failed with status 401"));
  EXPECT_EQ(send(with(blanks, "accessToken", " t k ")), failed("request failed with status 401"));
  EXPECT_TRUE(login_.requests().empty());
  auto seen = graph_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The fake trims the header value at both ends, as HTTP reads it; inner blanks stay.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer  t k");

  // The event actions trim the same token to nothing and sign in with the grant instead.
  Object event = blanks;
  event["userID"] = "u";
  event["eventID"] = "e";
  EXPECT_EQ(run("getEvent", *json::toString(Value(event))),
            "{\"success\":true,\"message\":\"Event retrieved successfully\",\"answer\":{}}\n");
  EXPECT_EQ(login_.requests().size(), 1u);
  // And so does sendMail when the token is empty.
  EXPECT_EQ(send(with(blanks, "accessToken", "")), kSent);
  EXPECT_EQ(login_.requests().size(), 2u);
}

TEST_F(SendMailTest, Any2xxIsSentAndAnyOtherStatusIsReportedWithoutItsBody) {
  const struct {
    int status;
    std::string body;
    std::string line;
  } cases[] = {
      {202, "", kSent},
      {200, "<not json>", kSent},
      {201, "{\"id\":1}", kSent},
      {204, "", kSent},
      {299, "", kSent},
      {401, "{\"error\":{\"code\":\"InvalidAuthenticationToken\",\"message\":\"ready\"}}",
       failed("request failed with status 401")},
      {403, "{\"error\":{\"code\":\"ErrorAccessDenied\"}}",
       failed("request failed with status 403")},
      {404, "", failed("request failed with status 404")},
      {413, "too large", failed("request failed with status 413")},
      {429, "", failed("request failed with status 429")},
      {500, "<h1>oops</h1>", failed("request failed with status 500")},
      {302, "moved", failed("request failed with status 302")},
  };
  for (const auto& c : cases) {
    answerGraph("POST", kSendPath, c.status, c.body);
    EXPECT_EQ(send(data()), c.line) << c.status;
  }
  // Each was sent once: nothing is retried.
  EXPECT_EQ(graph_.requests().size(), std::size(cases));
}

TEST_F(SendMailTest, NoAnswerIsASendFailure) {
  for (auto fault :
       {Misbehaviour::ResetConnection, Misbehaviour::Garbage, Misbehaviour::TruncatedBody}) {
    graph_.misbehave(fault);
    const std::string line = send(data());
    const std::string start = "{\"success\":false,\"message\":\"failed to send mail: ";
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    EXPECT_GT(line.size(), start.size() + 3) << line;
  }
  EXPECT_EQ(graph_.requests().size(), 3u);
  graph_.misbehave(Misbehaviour::None);

  ctx_.endpoints.graphBase = "https://127.0.0.1:1/v1.0";
  EXPECT_EQ(send(data()).rfind("{\"success\":false,\"message\":\"failed to send mail: couldn't "
                               "connect to server",
                               0),
            0u);
  // A base that is not https is refused before anything is sent: the token stays off the wire.
  ctx_.endpoints.graphBase = "http://" + graph_.baseUrl().substr(8) + "/v1.0";
  EXPECT_EQ(send(data()), failed("failed to create request: graph base is not an https url"));
  EXPECT_EQ(graph_.requests().size(), 3u);
}

TEST_F(SendMailTest, AConnectionThatBreaksMidUploadIsASendFailure) {
  // 2 MiB of file, about 2.7 MiB of body (still one request); the tunnel is cut after 256 KiB
  // of it.
  std::string bytes(2u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  const std::string file = dir_.write("big.bin", bytes);
  ConnectProxy proxy(256 * 1024);
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy.port()));

  const std::string line = send(with(data(), "attachments", Array{Object{{"filePath", file}}}));

  const std::string start = "{\"success\":false,\"message\":\"failed to send mail: ";
  EXPECT_EQ(line.rfind(start, 0), 0u) << line;
  EXPECT_GT(line.size(), start.size() + 3) << line;
  EXPECT_TRUE(graph_.requests().empty());
  EXPECT_EQ(proxy.connectCount(), 1u);  // not sent again
}

TEST_F(SendMailTest, AttachmentsTogetherAreLimitedAndPastTheLimitNothingIsSent) {
  // Sparse files of zeros that use no disk, measured and never read: each alone is fine, together
  // they pass the 150 MiB that all files of one mail may hold.
  const auto sparse = [this](const std::string& name, std::uintmax_t mib) {
    const std::string file = dir_.write(name, "");
    std::filesystem::resize_file(file, mib << 20);
    return file;
  };
  const std::string a = sparse("a.bin", 100), b = sparse("b.bin", 60);
  const std::string huge = sparse("huge.bin", 151), most = sparse("most.bin", 149);
  const struct {
    Array files;
    std::string message;
  } cases[] = {
      {{Object{{"filePath", a}}, Object{{"filePath", b}}},
       "failed reading attachment: read " + b + ": larger than the limit of 50 MiB"},
      {{Object{{"filePath", huge}}},
       "failed reading attachment: read " + huge + ": larger than the limit of 150 MiB"},
      // An endless source ends at what the files before it left instead of growing the run.
      {{Object{{"filePath", most}}, Object{{"filePath", "/dev/zero"}}},
       "failed reading attachment: read /dev/zero: larger than the limit of 1 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(with(data(), "attachments", c.files)), failed(c.message));
  }
  expectNothingSent();
}

TEST_F(SendMailTest, HugeAndDeeplyNestedRecipientListsEndInClearMessages) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "user" + std::to_string(i) + "@example.com, ";
  const std::string deep = "Ann " + std::string(100000, '(') + " <ann@example.org>";

  EXPECT_EQ(send(with(data(), "to", many + "nobody")),
            failed("invalid recipient \"nobody\": mail: missing @ in addr-spec"));
  const std::string open = send(with(data(), "to", deep));
  EXPECT_EQ(open.rfind("{\"success\":false,\"message\":\"invalid recipient \\\"Ann (((", 0), 0u)
      << open.substr(0, 200);
  EXPECT_NE(open.find("\\\": mail: unclosed comment\"}"), std::string::npos)
      << open.substr(open.size() - 200);
  expectNothingSent();

  // The same lists, well formed, are sent whole.
  EXPECT_EQ(send(with(data(), "to", many)), kSent);
  EXPECT_EQ(send(with(data(), "to",
                      "Ann " + std::string(100000, '(') + std::string(100000, ')') +
                          " <ann@example.org>")),
            kSent);
  const auto seen = graph_.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto body = json::parse(seen[0].body);
  ASSERT_TRUE(body && body->isObject());
  const Value* recipients = body->find("message")->find("toRecipients");
  ASSERT_TRUE(recipients && recipients->isArray());
  ASSERT_EQ(recipients->asArray().size(), 100000u);
  EXPECT_EQ(*json::toString(recipients->asArray().back()),
            "{\"emailAddress\":{\"address\":\"user99999@example.com\"}}");
  EXPECT_NE(seen[1].body.find("\"toRecipients\":[{\"emailAddress\":{\"address\":"
                              "\"ann@example.org\",\"name\":\"Ann\"}}]"),
            std::string::npos);
}

TEST_F(SendMailTest, NoCredentialReachesAnyPrintedLine) {
  // Endpoints that echo everything they were sent: the form body, the bearer header.
  auto echo = [](int status) {
    return [status](const RecordedRequest& r) {
      std::string all = r.method + " " + r.path + " " + r.body;
      for (const auto& [name, value] : r.headers) all += " " + name + ": " + value;
      return reply(status, "{\"echo\":" + jsonString(all) + "}");
    };
  };
  const Object grant = withGrant(data());
  std::vector<std::string> lines;
  login_.on("POST", kTokenPath, echo(400));
  lines.push_back(send(grant));
  login_.on("POST", kTokenPath, echo(302));
  lines.push_back(send(grant));
  answerToken(200, std::string("{\"access_token\":\"") + kToken + "\"}");
  for (int status : {401, 500}) {
    graph_.onAny(echo(status));
    lines.push_back(send(grant));
    lines.push_back(send(with(data(), "accessToken", kToken)));
  }
  // A token that cannot be a header value, and a missing file.
  lines.push_back(send(with(data(), "accessToken", std::string(kToken) + "\r\nX: 1")));
  lines.push_back(send(with(grant, "attachments", Array{Object{{"filePath", path("none")}}})));
  for (auto fault : {Misbehaviour::Garbage, Misbehaviour::ResetConnection}) {
    graph_.misbehave(fault);
    lines.push_back(send(grant));
  }
  login_.misbehave(Misbehaviour::ResetConnection);
  lines.push_back(send(grant));

  ASSERT_EQ(lines.size(), 11u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("{\"success\":false,\"message\":\"", 0), 0u) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecretFormEncoded), std::string::npos) << line;
    EXPECT_EQ(line.find("9f8e7d6c5b4a"), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("GRAPH-TOKEN"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ov::testing
