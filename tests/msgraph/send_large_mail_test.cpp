// Graph mail whose attachments are too large for one sendMail request, against local fakes of
// Graph and of a second host that takes the uploads: the exact requests of draft, upload session,
// ranges and send; a failure at every step, each deleting the draft; and the token kept from the
// upload host.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "msgraph/graph_fixture.h"
#include "platform/crypto/base64.h"
#include "platform/json/writer.h"
#include "platform/process/interrupt.h"

namespace ov::testing {
namespace {

using fakes::RecordedRequest;
using json::Array;
using json::Object;
using json::Value;

const std::string kSent = "{\"success\":true,\"message\":\"Email sent successfully\"}\n";
const std::string kMailbox = "/v1.0/users/ann@example.com";
// A message id with the bytes a path segment must encode.
const std::string kDraftId = "AAMk/AB+c=";
const std::string kDraft = kMailbox + "/messages/AAMk%2FAB%2Bc%3D";
const std::string kSessionPath = "/up/AttachmentSessions('s1')";
const std::string kSessionQuery = "authtoken=UPLOAD-HOST-OWN-SECRET";
// 4 MiB + 1: one range of 3.75 MiB and one of the rest.
constexpr std::size_t kLargeSize = (4u << 20) + 1;

std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * seed + i / 251);
  return bytes;
}

// "bytes <first>-<last>/<total>" taken apart; false when the header is not of that form.
bool parseContentRange(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                       std::uint64_t& total) {
  unsigned long long a = 0, b = 0, c = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &c, &tail) != 3) return false;
  first = a;
  last = b;
  total = c;
  return true;
}

class SendLargeMailTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    small_ = dir_.write("small.txt", "Hello, small file\n");
    empty_ = dir_.write("empty.txt", "");
    largeBytes_ = patterned(kLargeSize, 7);
    installRoutes();
  }

  // The file and every fake's answers as a successful run finds them.
  void installRoutes() {
    large_ = dir_.write("big.bin", largeBytes_);
    uploadUrl_ = upload_.baseUrl() + kSessionPath + "?" + kSessionQuery;
    answerGraph("POST", "/users/ann@example.com/messages", 201,
                "{\"id\":" + jsonString(kDraftId) + ",\"isDraft\":true}");
    graph_.on("POST", kDraft + "/attachments/createUploadSession", [this](const RecordedRequest&) {
      return reply(201, "{\"uploadUrl\":" + jsonString(uploadUrl_) +
                            ",\"expirationDateTime\":\"2030-01-01T00:00:00Z\","
                            "\"nextExpectedRanges\":[\"0-\"]}");
    });
    graph_.on("POST", kDraft + "/attachments",
              [](const RecordedRequest&) { return reply(201, "{\"id\":\"att\"}"); });
    graph_.on("POST", kDraft + "/send", [](const RecordedRequest&) { return reply(202, ""); });
    graph_.on("DELETE", kDraft, [](const RecordedRequest&) { return reply(204, ""); });
    // The upload host answers as Graph documents it: 200 and the next start while bytes are
    // missing, 201 once the last one arrived.
    upload_.on("PUT", kSessionPath, [](const RecordedRequest& r) {
      std::uint64_t first = 0, last = 0, total = 0;
      if (!parseContentRange(r.header("Content-Range"), first, last, total) ||
          r.body.size() != last - first + 1) {
        return reply(400, "{\"error\":{\"code\":\"InvalidRange\"}}");
      }
      if (last + 1 == total) return reply(201, "");
      return reply(200, "{\"nextExpectedRanges\":[\"" + std::to_string(last + 1) + "\"]}");
    });
  }

  static Object data() {
    return Object{{"accessToken", kToken},
                  {"from", "ann@example.com"},
                  {"to", "bob@example.org"},
                  {"subject", "Hello"},
                  {"body", "Hi Bob"}};
  }
  Object withFiles(const std::vector<std::string>& paths) const {
    Array entries;
    for (const auto& p : paths) entries.push_back(Object{{"filePath", p}});
    Object d = data();
    d["attachments"] = std::move(entries);
    return d;
  }

  std::string send(const Value& d) {
    services::MSGraphService service = services::NewMSGraphService(ctx_);
    return cli::JsonResult(service.SendMail(d));
  }

  // "METHOD path" of every request Graph saw from the `from`th on, in order.
  std::vector<std::string> graphSequence(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto seen = graph_.requests();
    for (std::size_t i = from; i < seen.size(); ++i) {
      out.push_back(seen[i].method + " " + seen[i].path);
    }
    return out;
  }

  fakes::FakeServer upload_;
  TempDir dir_;
  std::string small_, empty_, large_, largeBytes_, uploadUrl_;
};

TEST_F(SendLargeMailTest, ADraftWithTheSmallFilesInlineTheLargeOneInRangesThenSent) {
  EXPECT_EQ(send(withFiles({small_, large_, empty_})), kSent);

  EXPECT_EQ(graphSequence(), (std::vector<std::string>{
                                 "POST " + kMailbox + "/messages",
                                 "POST " + kDraft + "/attachments/createUploadSession",
                                 "POST " + kDraft + "/send",
                             }));
  const auto seen = graph_.requests();
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken) << r.path;
  }
  // The message of a sendMail request, without its envelope, and with the small files only.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body,
            "{\"attachments\":["
            "{\"@odata.type\":\"#microsoft.graph.fileAttachment\","
            "\"contentBytes\":\"SGVsbG8sIHNtYWxsIGZpbGUK\",\"name\":\"small.txt\"},"
            "{\"@odata.type\":\"#microsoft.graph.fileAttachment\",\"contentBytes\":\"\","
            "\"name\":\"empty.txt\"}],"
            "\"body\":{\"content\":\"Hi Bob\",\"contentType\":\"Text\"},\"subject\":\"Hello\","
            "\"toRecipients\":[{\"emailAddress\":{\"address\":\"bob@example.org\"}}]}");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body,
            "{\"AttachmentItem\":{\"attachmentType\":\"file\",\"name\":\"big.bin\","
            "\"size\":4194305}}");
  EXPECT_EQ(ourHeaders(seen[2]), (std::set<std::string>{"authorization"}));
  EXPECT_EQ(seen[2].body, "");

  const auto puts = upload_.requests();
  ASSERT_EQ(puts.size(), 2u);
  const std::vector<std::string> ranges = {"bytes 0-3932159/4194305",
                                           "bytes 3932160-4194304/4194305"};
  std::string uploaded;
  for (std::size_t i = 0; i < puts.size(); ++i) {
    const RecordedRequest& r = puts[i];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, kSessionPath);
    EXPECT_EQ(r.query, kSessionQuery);
    EXPECT_EQ(ourHeaders(r), (std::set<std::string>{"content-range", "content-type"}));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Content-Range"), ranges[i]);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    uploaded += r.body;
  }
  EXPECT_EQ(puts[0].body.size(), 3932160u);
  EXPECT_TRUE(uploaded == largeBytes_);
}

TEST_F(SendLargeMailTest, SmallFilesPastWhatTheDraftHoldsAreAddedOneByOne) {
  // 1.5 MB each: together past the limit, each far under it.
  const std::string a = patterned(1'500'000, 3), b = patterned(1'500'000, 5);
  const std::string first = dir_.write("a.bin", a), second = dir_.write("b.bin", b);
  EXPECT_EQ(send(withFiles({first, second})), kSent);

  EXPECT_EQ(graphSequence(), (std::vector<std::string>{
                                 "POST " + kMailbox + "/messages",
                                 "POST " + kDraft + "/attachments",
                                 "POST " + kDraft + "/send",
                             }));
  const auto seen = graph_.requests();
  EXPECT_NE(seen[0].body.find("\"contentBytes\":\"" + crypto::base64Encode(a) +
                              "\",\"name\":\"a.bin\"}]"),
            std::string::npos);
  EXPECT_EQ(seen[0].body.find("b.bin"), std::string::npos);
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_TRUE(seen[1].body ==
              "{\"@odata.type\":\"#microsoft.graph.fileAttachment\","
              "\"contentBytes\":\"" +
                  crypto::base64Encode(b) + "\",\"name\":\"b.bin\"}");
  EXPECT_TRUE(upload_.requests().empty());
}

TEST_F(SendLargeMailTest, AFailureAtEveryStepDeletesTheDraft) {
  const std::string deleteDraft = "DELETE " + kDraft;
  const std::string start = "failed to upload attachment big.bin: ";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
    std::size_t puts;   // ranges the upload host took in
    bool draftDeleted;  // there was a draft to delete
  };
  const std::vector<Case> cases = {
      {"the draft refused",
       [&] { answerGraph("POST", "/users/ann@example.com/messages", 403, "{}"); },
       failed("request failed with status 403"), 0, false},
      {"a draft without an id",
       [&] { answerGraph("POST", "/users/ann@example.com/messages", 201, "{\"id\":\"\"}"); },
       failed("failed to send mail: the draft's answer names no message id"), 0, false},
      {"the session refused",
       [&] {
         graph_.on("POST", kDraft + "/attachments/createUploadSession",
                   [](const RecordedRequest&) { return reply(500, "{}"); });
       },
       failed(start + "request failed with status 500"), 0, true},
      {"an upload address that is not https",
       [&] { uploadUrl_ = "http://" + upload_.baseUrl().substr(8) + kSessionPath; },
       failed(start + "the upload url is not an https url"), 0, true},
      {"an upload address with a user name and password",
       [&] { uploadUrl_ = "https://user:pw@" + upload_.baseUrl().substr(8) + kSessionPath; },
       failed(start + "the upload url carries a user name or password"), 0, true},
      {"an upload address with a user name",
       [&] { uploadUrl_ = "https://upload@" + upload_.baseUrl().substr(8) + kSessionPath; },
       failed(start + "the upload url carries a user name or password"), 0, true},
      {"the second range refused",
       [&] {
         upload_.on("PUT", kSessionPath, [](const RecordedRequest& r) {
           if (r.header("Content-Range").rfind("bytes 0-", 0) == 0) {
             return reply(200, "{\"nextExpectedRanges\":[\"3932160\"]}");
           }
           return reply(416, "{}");
         });
       },
       failed(start + "request failed with status 416"), 2, true},
      {"the host done after the first range",
       [&] {
         upload_.on("PUT", kSessionPath, [](const RecordedRequest&) { return reply(201, ""); });
       },
       failed(start + "the upload host took the file as complete after 3932160 of 4194305 bytes"),
       1, true},
      {"the host wanting the first range again",
       [&] {
         upload_.on("PUT", kSessionPath, [](const RecordedRequest&) {
           return reply(200, "{\"nextExpectedRanges\":[\"0-\"]}");
         });
       },
       failed(start + "the upload host expects byte 0 next, not 3932160"), 1, true},
      {"the file shortened once measured",
       [&] {
         graph_.on("POST", kDraft + "/attachments/createUploadSession",
                   [this](const RecordedRequest&) {
                     std::filesystem::resize_file(large_, 4'000'000);
                     return reply(201, "{\"uploadUrl\":" + jsonString(uploadUrl_) + "}");
                   });
       },
       failed(start + "unable to produce the request body: read " + large_ +
              ": the file ended at byte 4000000, before byte 4194305"),
       1, true},  // the broken range never arrives whole, so the host does not take it
      {"the send refused",
       [&] {
         answerGraph("POST", "/users/ann@example.com/messages/AAMk%2FAB%2Bc%3D/send", 400, "{}");
       },
       failed("request failed with status 400"), 2, true},
  };
  for (const auto& c : cases) {
    installRoutes();
    c.arrange();
    const std::size_t graphBefore = graph_.requests().size();
    const std::size_t putsBefore = upload_.requests().size();
    const std::size_t uploadConnectionsBefore = upload_.connectionCount();

    EXPECT_EQ(send(withFiles({small_, large_})), c.message) << c.what;
    EXPECT_EQ(upload_.requests().size() - putsBefore, c.puts) << c.what;
    if (c.puts == 0) {
      EXPECT_EQ(upload_.connectionCount(), uploadConnectionsBefore) << c.what;
    }
    const auto sequence = graphSequence(graphBefore);
    ASSERT_FALSE(sequence.empty()) << c.what;
    EXPECT_EQ(sequence.back() == deleteDraft, c.draftDeleted) << c.what;
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), deleteDraft), c.draftDeleted ? 1 : 0)
        << c.what;
    // Nothing is sent after a failure, but the send that failed itself.
    const bool sendFailed = c.message == failed("request failed with status 400");
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), "POST " + kDraft + "/send"),
              sendFailed ? 1 : 0)
        << c.what;
  }
}

TEST_F(SendLargeMailTest, ASmallFileAddedOnItsOwnAndRefusedDeletesTheDraft) {
  graph_.on("POST", kDraft + "/attachments", [](const RecordedRequest&) { return reply(413, ""); });
  const std::string first = dir_.write("a.bin", patterned(1'500'000, 3));
  const std::string second = dir_.write("b.bin", patterned(1'500'000, 5));
  EXPECT_EQ(send(withFiles({first, second})),
            failed("failed to upload attachment b.bin: request failed with status 413"));
  EXPECT_EQ(graphSequence(), (std::vector<std::string>{
                                 "POST " + kMailbox + "/messages",
                                 "POST " + kDraft + "/attachments",
                                 "DELETE " + kDraft,
                             }));
}

TEST_F(SendLargeMailTest, TheTokenNeverReachesTheUploadHostNorItsAddressAMessage) {
  // Every request the upload host sees is searched for the token, in every form it could take.
  std::vector<std::string> lines;
  lines.push_back(send(withFiles({large_})));
  upload_.on("PUT", kSessionPath, [](const RecordedRequest&) { return reply(500, ""); });
  lines.push_back(send(withFiles({large_})));
  // An upload host that cannot be reached: the transport's text must not carry the address.
  uploadUrl_ = "https://127.0.0.1:1" + kSessionPath + "?" + kSessionQuery;
  lines.push_back(send(withFiles({large_})));

  EXPECT_EQ(lines[0], kSent);
  EXPECT_EQ(lines[1],
            failed("failed to upload attachment big.bin: request failed with status 500"));
  EXPECT_EQ(lines[2].rfind("{\"success\":false,\"message\":\"failed to upload attachment big.bin: "
                           "couldn't connect to server",
                           0),
            0u)
      << lines[2];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("UPLOAD-HOST-OWN-SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("GRAPH-TOKEN"), std::string::npos) << line;
  }
  const auto puts = upload_.requests();
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& r : puts) {
    EXPECT_FALSE(r.hasHeader("Authorization"));
    std::string all = r.method + " " + r.path + "?" + r.query;
    for (const auto& [name, value] : r.headers) all += "\n" + name + ": " + value;
    EXPECT_EQ(all.find("GRAPH-TOKEN"), std::string::npos) << all;
    EXPECT_EQ(r.body.find("GRAPH-TOKEN"), std::string::npos);
  }
  // Graph, and Graph alone, got the token on each of its requests.
  for (const auto& r : graph_.requests()) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken) << r.path;
  }
}

// Graph's own upload addresses name the mailbox in their path: an "@" there is no user info.
TEST_F(SendLargeMailTest, AnAtSignInTheUploadAddressPathIsNoUserInfo) {
  const std::string path = "/api/v2.0/Users('ann@example.com')/AttachmentSessions('s1')";
  upload_.on("PUT", path, [](const RecordedRequest& r) {
    return r.header("Content-Range").rfind("bytes 0-", 0) == 0
               ? reply(200, "{\"nextExpectedRanges\":[\"3932160\"]}")
               : reply(201, "");
  });
  uploadUrl_ = upload_.baseUrl() + path + "?authtoken=x@y";
  EXPECT_EQ(send(withFiles({large_})), kSent);
  EXPECT_EQ(upload_.requests().size(), 2u);
}

// A stop signal while the ranges go out: the draft is still deleted before the line is
// printed, within a bound, and a second signal skips or ends that deletion.
class SignalDuringUploadTest : public SendLargeMailTest {
 protected:
  void SetUp() override {
    SendLargeMailTest::SetUp();
    sigaction(SIGTERM, nullptr, &saved_);
    process::installInterruptHandlers();
    process::clearInterrupt();
  }
  void TearDown() override {
    joinSender();
    sigaction(SIGTERM, &saved_, nullptr);
    process::clearInterrupt();
    SendLargeMailTest::TearDown();
  }

  void joinSender() {
    if (sender_.joinable()) sender_.join();
  }

  // Once `server` has seen `requests` requests (waited for a bounded time), `beforeSignal`
  // runs and `signals` SIGTERMs follow, `gapMs` apart.
  void signalWhenSeen(const fakes::FakeServer& server, std::size_t requests,
                      std::function<void()> beforeSignal, int signals, long gapMs) {
    sender_ = std::thread([&server, requests, beforeSignal, signals, gapMs] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (server.requests().size() < requests && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      beforeSignal();
      for (int i = 0; i < signals; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        ::kill(::getpid(), SIGTERM);
      }
    });
  }

 private:
  struct sigaction saved_ = {};
  std::thread sender_;
};

TEST_F(SignalDuringUploadTest, TheDraftIsDeletedBoundedAndASecondSignalEndsThat) {
  const std::string deleteDraft = "DELETE " + kDraft;
  const std::string line = failed("failed to upload attachment big.bin: interrupted by SIGTERM");
  struct Case {
    const char* what;
    bool deletionStalls;
    int signals;
    long gapMs;
    std::size_t deletes;      // DELETE requests Graph sees
    long atLeastMs, belowMs;  // how long the run takes from the first signal
  };
  const std::vector<Case> cases = {
      {"one signal", false, 1, 0, 1, 0, 3000},
      {"one signal, Graph silent on the deletion", true, 1, 0, 1, 4500, 8000},
      {"a second signal while the deletion waits", true, 2, 500, 1, 400, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    process::clearInterrupt();
    installRoutes();
    upload_.misbehave(fakes::Misbehaviour::Stall, 30'000);
    const std::size_t graphBefore = graph_.requests().size();
    const std::size_t putsBefore = upload_.requests().size();
    auto signalled = std::make_shared<std::chrono::steady_clock::time_point>();
    signalWhenSeen(
        upload_, putsBefore + 1,
        [this, &c, signalled] {
          if (c.deletionStalls) graph_.misbehave(fakes::Misbehaviour::Stall, 30'000);
          *signalled = std::chrono::steady_clock::now();
        },
        c.signals, c.gapMs);

    const std::string printed = send(withFiles({large_}));

    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - *signalled)
                          .count();
    joinSender();
    upload_.misbehave(fakes::Misbehaviour::None);
    graph_.misbehave(fakes::Misbehaviour::None);
    EXPECT_EQ(printed, line);
    const auto sequence = graphSequence(graphBefore);
    EXPECT_EQ(static_cast<std::size_t>(std::count(sequence.begin(), sequence.end(), deleteDraft)),
              c.deletes);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.belowMs);
  }
}

// A FIFO that nobody writes to, named as an attachment, ends with the documented signal text.
TEST_F(SignalDuringUploadTest, AFifoAttachmentWithoutAWriterEndsAtTheSignal) {
  const std::string fifo = (dir_.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  signalWhenSeen(
      graph_, 0, [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }, 1, 0);
  const auto started = std::chrono::steady_clock::now();

  EXPECT_EQ(send(withFiles({fifo})),
            failed("failed reading attachment: read " + fifo + ": interrupted by SIGTERM"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(graph_.requests().empty());
}

}  // namespace
}  // namespace ov::testing
