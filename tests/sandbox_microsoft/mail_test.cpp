// Mail through Graph: sendMail and the draft path with upload sessions, each sent mail checked
// as a mail client reads it (Python's email package, which shares no code with the sandbox).
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/crypto/base64.h"
#include "sandbox_fixture.h"

namespace ov::sandbox::testing {
namespace {

struct Part {
  std::string contentType, disposition, filename, transferEncoding, bytes;
};

struct MailView {
  std::string contentType;
  std::vector<std::string> defects;
  std::vector<Part> parts;
  json::Value headers;
};

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string runPython(const std::string& script, const std::filesystem::path& file) {
  const std::string command = std::string(OV_PYTHON3) + " " + script + " '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return output;
}

MailView readMail(const std::filesystem::path& file) {
  MailView view;
  auto parts = json::parse(runPython(OV_MIME_PARTS_SCRIPT, file));
  EXPECT_TRUE(parts && parts->isObject());
  if (!parts || !parts->isObject()) return view;
  view.contentType = parts->find("contentType")->asString();
  for (const auto& d : parts->find("defects")->asArray()) view.defects.push_back(d.asString());
  for (const auto& p : parts->find("parts")->asArray()) {
    view.parts.push_back({p.find("contentType")->asString(), p.find("disposition")->asString(),
                          p.find("filename")->asString(), p.find("transferEncoding")->asString(),
                          fromHex(p.find("hex")->asString())});
  }
  auto headers = json::parse(runPython(OV_MAIL_HEADERS_SCRIPT, file));
  EXPECT_TRUE(headers && headers->isObject());
  if (headers) view.headers = std::move(*headers);
  return view;
}

// Every byte value, so that no encoding step can lose one unnoticed.
std::string binary(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>((i * 131 + seed + i / 256) & 0xFF);
  }
  return out;
}

std::string fileAttachment(const std::string& name, const std::string& bytes) {
  return R"({"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":")" +
         crypto::base64Encode(bytes) + R"(","name":")" + name + "\"}";
}

TEST(MicrosoftMail, SendMailLandsAsAMessageAMailClientOpens) {
  Sandbox sandbox;
  const std::string pdf = binary(5000);
  // ov-cli's body: members in byte order, the file's base64 inline.
  const std::string body =
      R"({"message":{"attachments":[)" + fileAttachment("report.pdf", pdf) + "," +
      fileAttachment("notes.txt", "plain notes\n") +
      R"(],"body":{"content":"Hello Bob,\nsee attached.","contentType":"Text"},)"
      R"("subject":"Grüße zum Bericht","toRecipients":[{"emailAddress":{"address":"bob@example.org","name":"Bob Builder"}},)"
      R"({"emailAddress":{"address":"carol@example.org"}}]},"saveToSentItems":true})";
  Response r = sandbox.graph("POST", "/users/ann@example.org/sendMail", body);
  EXPECT_EQ(r.status, 202);
  EXPECT_TRUE(r.body.empty());

  const auto file = sandbox.root() / "mail/graph-000001.eml";
  ASSERT_TRUE(std::filesystem::exists(file));
  const MailView mail = readMail(file);
  EXPECT_EQ(mail.contentType, "multipart/mixed");
  EXPECT_TRUE(mail.defects.empty());
  ASSERT_EQ(mail.parts.size(), 3u);
  EXPECT_EQ(mail.parts[0].contentType, "text/plain");
  EXPECT_EQ(mail.parts[0].bytes, "Hello Bob,\nsee attached.");
  EXPECT_EQ(mail.parts[1].contentType, "application/pdf");
  EXPECT_EQ(mail.parts[1].disposition, "attachment");
  EXPECT_EQ(mail.parts[1].filename, "report.pdf");
  EXPECT_EQ(mail.parts[1].bytes, pdf);
  EXPECT_EQ(mail.parts[2].contentType, "text/plain");
  EXPECT_EQ(mail.parts[2].filename, "notes.txt");
  EXPECT_EQ(mail.parts[2].bytes, "plain notes\n");
  EXPECT_EQ(member(mail.headers, "From"), "ann@example.org");
  EXPECT_EQ(member(mail.headers, "To"), "Bob Builder <bob@example.org>, carol@example.org");
  EXPECT_EQ(member(mail.headers, "Subject"), "Grüße zum Bericht");
  EXPECT_EQ(member(mail.headers, "Date"), "Fri, 15 Jan 2027 08:00:00 +0000");
  EXPECT_FALSE(member(mail.headers, "Message-ID").empty());
  // The subject is encoded on the wire, not written as raw UTF-8.
  EXPECT_EQ(sandbox.file("mail/graph-000001.eml")->find("Grüße"), std::string::npos);
  EXPECT_NE(sandbox.status().find("graph-000001.eml"), std::string::npos);
}

TEST(MicrosoftMail, EveryAddressHeaderAndAnHtmlBody) {
  Sandbox sandbox;
  const std::string body =
      R"({"message":{"body":{"content":"<p>Hi</p>","contentType":"HTML"},"subject":"Plain",)"
      R"("from":{"emailAddress":{"address":"team@example.org","name":"Team \"A\""}},)"
      R"("toRecipients":[{"emailAddress":{"address":"bob@example.org"}}],)"
      R"("ccRecipients":[{"emailAddress":{"address":"cc@example.org","name":"Zoë"}}],)"
      R"("bccRecipients":[{"emailAddress":{"address":"bcc@example.org"}}],)"
      R"("replyTo":[{"emailAddress":{"address":"reply@example.org"}}]}})";
  ASSERT_EQ(sandbox.graph("POST", "/users/ann@example.org/sendMail", body).status, 202);
  const MailView mail = readMail(sandbox.root() / "mail/graph-000001.eml");
  EXPECT_EQ(mail.contentType, "text/html");
  EXPECT_TRUE(mail.defects.empty());
  ASSERT_EQ(mail.parts.size(), 1u);
  EXPECT_EQ(mail.parts[0].bytes, "<p>Hi</p>");
  EXPECT_EQ(member(mail.headers, "From"), "\"Team \\\"A\\\"\" <team@example.org>");
  EXPECT_EQ(member(mail.headers, "Cc"), "Zoë <cc@example.org>");
  EXPECT_EQ(member(mail.headers, "Bcc"), "bcc@example.org");
  EXPECT_EQ(member(mail.headers, "Reply-To"), "reply@example.org");
}

TEST(MicrosoftMail, NumberingGoesOnFromTheFilesPresent) {
  Sandbox sandbox;
  const std::string body =
      R"({"message":{"subject":"n","toRecipients":[{"emailAddress":{"address":"b@example.org"}}]}})";
  ASSERT_EQ(sandbox.graph("POST", "/users/a@example.org/sendMail", body).status, 202);
  std::filesystem::copy_file(sandbox.root() / "mail/graph-000001.eml",
                             sandbox.root() / "mail/graph-000041.eml");
  std::filesystem::copy_file(sandbox.root() / "mail/graph-000001.eml",
                             sandbox.root() / "mail/gmail-000099.eml");
  sandbox.start();
  sandbox.bearer.clear();
  ASSERT_EQ(sandbox.graph("POST", "/users/a@example.org/sendMail", body).status, 202);
  EXPECT_TRUE(std::filesystem::exists(sandbox.root() / "mail/graph-000042.eml"));
  // What was sent before the restart is still listed.
  const std::string status = sandbox.status();
  EXPECT_NE(status.find("graph-000001.eml"), std::string::npos);
  EXPECT_NE(status.find("graph-000042.eml"), std::string::npos);
}

TEST(MicrosoftMail, RefusedMailsLeaveNoFile) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;
  };
  const std::string to = R"("toRecipients":[{"emailAddress":{"address":"b@example.org"}}])";
  const Case cases[] = {
      {"no message", R"({"saveToSentItems":true})", "ErrorInvalidParameter"},
      {"message a string", R"({"message":"hi"})", "ErrorInvalidParameter"},
      {"no recipient", R"({"message":{"subject":"s"}})", "ErrorInvalidRecipients"},
      {"only a reply-to",
       R"({"message":{"replyTo":[{"emailAddress":{"address":"b@example.org"}}]}})",
       "ErrorInvalidRecipients"},
      {"not an address", R"({"message":{"toRecipients":[{"emailAddress":{"address":"bob"}}]}})",
       "ErrorInvalidRecipients"},
      {"header injection",
       R"({"message":{"toRecipients":[{"emailAddress":{"address":"b@example.org\r\nBcc: x@y.z"}}]}})",
       "ErrorInvalidRecipients"},
      {"recipients an object", R"({"message":{"toRecipients":{}}})", "ErrorInvalidRecipients"},
      {"content not base64",
       R"({"message":{)" + to +
           R"(,"attachments":[{"@odata.type":"#microsoft.graph.fileAttachment","name":"a","contentBytes":"***"}]}})",
       "RequestBodyRead"},
      {"not a file attachment",
       R"({"message":{)" + to +
           R"(,"attachments":[{"@odata.type":"#microsoft.graph.itemAttachment","name":"a"}]}})",
       "RequestBodyRead"},
      {"attachment without name",
       R"({"message":{)" + to +
           R"(,"attachments":[{"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":"YQ=="}]}})",
       "RequestBodyRead"},
      {"not JSON", "{", "BadRequest"},
  };
  Sandbox sandbox;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = sandbox.graph("POST", "/users/a@example.org/sendMail", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(member(parsed(r), "error/code"), c.code);
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "mail"));
  EXPECT_EQ(sandbox.graph("GET", "/users/a@example.org/sendMail").status, 405);
}

// The draft path ov-cli takes for a mail too large for one request.
class MicrosoftDraftMail : public ::testing::Test {
 protected:
  std::string draft(const std::string& inlined = "") {
    const std::string attachments =
        inlined.empty() ? "" : R"("attachments":[)" + fileAttachment("small.bin", inlined) + "],";
    Response r = sandbox.graph(
        "POST", "/users/ann@example.org/messages",
        "{" + attachments +
            R"("body":{"content":"Big files","contentType":"Text"},"subject":"Upload",)"
            R"("toRecipients":[{"emailAddress":{"address":"bob@example.org"}}]})");
    EXPECT_EQ(r.status, 201) << r.body;
    const json::Value answer = parsed(r);
    EXPECT_EQ(answer.find("isDraft")->asBool(), true);
    EXPECT_EQ(answer.find("attachments"), nullptr);
    return member(answer, "id");
  }

  // The session's target below the host (path and query), as the uploadUrl names it.
  std::string session(const std::string& id, std::size_t size, const std::string& name) {
    Response r = sandbox.graph(
        "POST",
        "/users/ann@example.org/messages/" + segment(id) + "/attachments/createUploadSession",
        R"({"AttachmentItem":{"attachmentType":"file","name":")" + name + R"(","size":)" +
            std::to_string(size) + "}}");
    EXPECT_EQ(r.status, 201) << r.body;
    const json::Value answer = parsed(r);
    EXPECT_EQ(answer.find("nextExpectedRanges")->asArray().at(0).asString(), "0-");
    EXPECT_FALSE(member(answer, "expirationDateTime").empty());
    const std::string url = member(answer, "uploadUrl");
    const std::string prefix = "https://graph.microsoft.com/";
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    return url.substr(prefix.size() - 1);
  }

  Response put(const std::string& path, const std::string& bytes, std::size_t first,
               std::size_t total, Headers extra = {}) {
    Headers headers = {{"Content-Type", "application/octet-stream"},
                       {"Content-Range", "bytes " + std::to_string(first) + "-" +
                                             std::to_string(first + bytes.size() - 1) + "/" +
                                             std::to_string(total)}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return sandbox.send(makeRequest("graph.microsoft.com", "PUT", path, bytes, headers));
  }

  std::size_t uploadsPresent() const {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sandbox.root() / "microsoft/uploads", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  Sandbox sandbox;
};

TEST_F(MicrosoftDraftMail, RangesInOrderThenSendKeepsTheBytesIntact) {
  const std::string small = binary(1000, 3);
  const std::string id = draft(small);
  // Larger than the pieces a mail is encoded and written in.
  const std::string extra = binary(450 * 1024 + 17, 5);
  ASSERT_EQ(sandbox
                .graph("POST", "/users/ann@example.org/messages/" + segment(id) + "/attachments",
                       fileAttachment("extra.dat", extra))
                .status,
            201);
  // Three ranges of 320 KiB units, the last one shorter, as ov-cli cuts them.
  const std::size_t unit = 320 * 1024;
  const std::string big = binary(2 * unit + 4321, 11);
  const std::string path = session(id, big.size(), "big.bin");
  // The key rides in the query, so a log of paths holds none.
  ASSERT_EQ(path.rfind("/_sandbox/upload/", 0), 0u);
  const std::string key = path.substr(path.find("?authtoken=") + 11);
  ASSERT_GE(key.size(), 43u);
  const std::string bare = path.substr(0, path.find('?'));

  Response first = put(path, big.substr(0, unit), 0, big.size());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(parsed(first).find("nextExpectedRanges")->asArray().at(0).asString(),
            std::to_string(unit) + "-");
  EXPECT_EQ(uploadsPresent(), 1u);

  struct Case {
    const char* name;
    std::size_t first;
    std::string bytes;
    std::size_t total;
    Headers extra;
    int status;
  };
  const Case refused[] = {
      {"the range again", 0, big.substr(0, unit), big.size(), {}, 416},
      {"a range ahead", 2 * unit, big.substr(2 * unit), big.size(), {}, 416},
      {"another total", unit, big.substr(unit, unit), big.size() + 1, {}, 400},
      {"with the token",
       unit,
       big.substr(unit, unit),
       big.size(),
       {{"Authorization", "Bearer " + sandbox.bearer}},
       401},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Response r = put(path, c.bytes, c.first, c.total, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(member(parsed(r), "error/code").empty());
  }
  // Without the key, or with another one.
  for (const auto& target : {bare, bare + "?authtoken=" + std::string(key.size(), 'A')}) {
    Response r = put(target, big.substr(unit, unit), unit, big.size());
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(member(parsed(r), "error/code"), "InvalidAuthenticationToken");
  }
  // A body shorter than its Content-Range says.
  Response shorter = sandbox.send(makeRequest(
      "graph.microsoft.com", "PUT", path, big.substr(unit, 10),
      {{"Content-Range", "bytes " + std::to_string(unit) + "-" + std::to_string(2 * unit - 1) +
                             "/" + std::to_string(big.size())}}));
  EXPECT_EQ(shorter.status, 400);
  EXPECT_EQ(sandbox.send(makeRequest("graph.microsoft.com", "PUT", path, "x")).status, 400);

  ASSERT_EQ(put(path, big.substr(unit, unit), unit, big.size()).status, 200);
  Response last = put(path, big.substr(2 * unit), 2 * unit, big.size());
  EXPECT_EQ(last.status, 201) << last.body;
  EXPECT_FALSE(headerValue(last.headers, "Location").empty());
  // The session is done with.
  EXPECT_EQ(put(path, big.substr(2 * unit), 2 * unit, big.size()).status, 404);

  Response sent = sandbox.graph("POST", "/users/ann@example.org/messages/" + segment(id) + "/send");
  EXPECT_EQ(sent.status, 202) << sent.body;
  EXPECT_EQ(uploadsPresent(), 0u);
  const MailView mail = readMail(sandbox.root() / "mail/graph-000001.eml");
  EXPECT_TRUE(mail.defects.empty());
  ASSERT_EQ(mail.parts.size(), 4u);
  EXPECT_EQ(mail.parts[0].bytes, "Big files");
  EXPECT_EQ(mail.parts[1].filename, "small.bin");
  EXPECT_EQ(mail.parts[1].bytes, small);
  EXPECT_EQ(mail.parts[2].filename, "extra.dat");
  EXPECT_EQ(mail.parts[2].bytes, extra);
  EXPECT_EQ(mail.parts[3].filename, "big.bin");
  EXPECT_EQ(mail.parts[3].contentType, "application/octet-stream");
  EXPECT_TRUE(mail.parts[3].bytes == big) << "the uploaded bytes changed on the way";
  EXPECT_EQ(member(mail.headers, "To"), "bob@example.org");
  // A sent draft is gone.
  EXPECT_EQ(
      sandbox.graph("POST", "/users/ann@example.org/messages/" + segment(id) + "/send").status,
      404);
}

TEST_F(MicrosoftDraftMail, DeleteRemovesTheDraftAndItsUploads) {
  const std::string id = draft();
  const std::string path = session(id, 1000, "x.bin");
  ASSERT_EQ(put(path, binary(500), 0, 1000).status, 200);
  EXPECT_EQ(uploadsPresent(), 1u);
  Response deleted = sandbox.graph("DELETE", "/users/ann@example.org/messages/" + segment(id));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(uploadsPresent(), 0u);
  EXPECT_EQ(put(path, binary(500), 500, 1000).status, 404);
  EXPECT_EQ(
      sandbox.graph("POST", "/users/ann@example.org/messages/" + segment(id) + "/send").status,
      404);
  EXPECT_EQ(sandbox.graph("DELETE", "/users/ann@example.org/messages/" + segment(id)).status, 404);
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "mail"));
}

TEST_F(MicrosoftDraftMail, SessionsAreCheckedAndBelongToTheirMailbox) {
  const std::string id = draft();
  const std::string base = "/users/ann@example.org/messages/" + segment(id);
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"over 150 MiB", base + "/attachments/createUploadSession",
       R"({"AttachmentItem":{"attachmentType":"file","name":"a","size":157286401}})", 400},
      {"size beyond any integer", base + "/attachments/createUploadSession",
       R"({"AttachmentItem":{"attachmentType":"file","name":"a","size":1e300}})", 400},
      {"size not whole", base + "/attachments/createUploadSession",
       R"({"AttachmentItem":{"attachmentType":"file","name":"a","size":1.5}})", 400},
      {"no name", base + "/attachments/createUploadSession",
       R"({"AttachmentItem":{"attachmentType":"file","size":10}})", 400},
      {"not a file", base + "/attachments/createUploadSession",
       R"({"AttachmentItem":{"attachmentType":"item","name":"a","size":10}})", 400},
      {"no item", base + "/attachments/createUploadSession", R"({})", 400},
      {"another mailbox",
       "/users/bob@example.org/messages/" + segment(id) + "/attachments/createUploadSession",
       R"({"AttachmentItem":{"attachmentType":"file","name":"a","size":10}})", 404},
      {"unknown draft", "/users/ann@example.org/messages/AAMkAGInone/attachments",
       fileAttachment("a", "b"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = sandbox.graph("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(member(parsed(r), "error/code").empty());
  }
  EXPECT_EQ(uploadsPresent(), 0u);
  // An upload address nobody was given.
  Response unknown = sandbox.send(makeRequest(
      "graph.microsoft.com", "PUT", "/_sandbox/upload/" + std::string(32, 'a') + "?authtoken=x",
      "x", {{"Content-Range", "bytes 0-0/1"}}));
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(MicrosoftDraftMail, SessionExpiresAfterAnHour) {
  const std::string id = draft();
  const std::string path = session(id, 10, "x.bin");
  sandbox.clock += 3600;
  EXPECT_EQ(put(path, "0123456789", 0, 10).status, 404);
  EXPECT_EQ(uploadsPresent(), 0u);
}

// A session left half way (a client that gave up) gives its parts back once it has expired,
// without being asked for again.
TEST_F(MicrosoftDraftMail, AbandonedSessionsGiveTheirPartsBack) {
  const std::string id = draft();
  const std::string left = session(id, 1000, "left.bin");
  ASSERT_EQ(put(left, binary(500), 0, 1000).status, 200);
  sandbox.clock += 1800;
  const std::string fresh = session(id, 10, "fresh.bin");
  EXPECT_EQ(uploadsPresent(), 2u) << "neither has expired yet";
  sandbox.clock += 1800;
  sandbox.bearer = sandbox.token();  // the first token has expired with the session
  session(id, 10, "later.bin");
  EXPECT_EQ(uploadsPresent(), 2u) << "the first one's part is gone";
  EXPECT_EQ(put(left, binary(500), 500, 1000).status, 404);
  EXPECT_EQ(put(fresh, "0123456789", 0, 10).status, 201);
}

}  // namespace
}  // namespace ov::sandbox::testing
