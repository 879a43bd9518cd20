// The Microsoft identity platform's token endpoint and Microsoft Graph as one process for
// whole-process timings: two fake HTTPS servers (two ports, so a client opens two connections as
// it does against the two hosts). Prints the token server's port, then Graph's port, one per
// line; answers
//   POST /bench-tenant/oauth2/v2.0/token        with a bearer token (client-credentials form)
//   POST /v1.0/users/ann@example.com/sendMail   with 202 and no body
//   POST /v1.0/$batch                           every GET sub-request with an event of about
//                                               1.3 KB under its own id, last one first (a
//                                               batch of more than 20 is refused, as Graph does)
//   POST /v1.0/users/ann@example.com/messages   a draft, with 201 and the id "bench-draft"; its
//        .../messages/bench-draft/attachments   a small file, 201
//        .../attachments/createUploadSession    201 and an upload address on this same port
//        .../messages/bench-draft/send          202;  DELETE .../messages/bench-draft  204
//   PUT  /upload/bench-draft                    a range: 200 and the next start, 201 at the end
//   GET  /v1.0/users/ann@example.com/events/bench-large
//                                               with the large event of --large-event-mib
//   GET  /bench/batch-bytes                     the bytes of all $batch answers so far (for the
//                                               script, not the command)
// and stops on SIGINT or SIGTERM.
//   fake_graph [--event-bytes N] [--large-event-mib M] [--large-event-body-percent P]
// --event-bytes pads each event of a $batch answer to about N bytes (more than its 1.3 KB) with
// text in its body; --large-event-mib makes the large event, M MiB: a body of HTML text, P per
// cent of it (default 10), the rest a list of attendees, the way a meeting of a whole
// organisation grows. Every answer is refused when the request is not the one the
// command sends (or lacks the bearer token kBenchToken, or carries it to the upload address), so
// that a timing whose requests went wrong shows up as a failed run rather than as a fast one.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_process.h"
#include "fakes/fake_server.h"
#include "graph_batch_data.h"
#include "platform/json/reader.h"

namespace {

using ov::fakes::RecordedRequest;
using ov::fakes::Reply;

using ov::bench::kBenchToken;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

Reply answerTokenRequest(const RecordedRequest& request) {
  const bool grant = has(request.body, "grant_type=client_credentials") &&
                     has(request.body, "client_id=bench-client") &&
                     has(request.body, "client_secret=bench-secret");
  if (!grant) return Reply{400, R"({"error":"invalid_client"})", "application/json", {}};
  return Reply{200,
               std::string(R"({"token_type":"Bearer","expires_in":3599,"access_token":")") +
                   kBenchToken + "\"}",
               "application/json",
               {}};
}

// A mail counts only with the bearer token, a JSON content type and a body whose length matches
// what was announced, that starts and ends as the payload does and whose file contents are
// standard base64.
Reply answerSendMail(const RecordedRequest& request) {
  if (request.header("Authorization") != std::string("Bearer ") + kBenchToken) {
    return Reply{401, R"({"error":{"code":"InvalidAuthenticationToken"}})", "application/json", {}};
  }
  const std::string& body = request.body;
  const std::string start = R"({"message":{)";
  const std::string end = R"(},"saveToSentItems":true})";
  bool wellFormed = request.header("Content-Type") == "application/json" &&
                    request.header("Content-Length") == std::to_string(body.size()) &&
                    body.compare(0, start.size(), start) == 0 && body.size() >= end.size() &&
                    body.compare(body.size() - end.size(), end.size(), end) == 0;
  const std::string content = R"("contentBytes":")";
  for (auto at = body.find(content); wellFormed && at != std::string::npos;
       at = body.find(content, at + 1)) {
    const auto from = at + content.size();
    const auto quote = body.find('"', from);
    wellFormed =
        quote != std::string::npos &&
        body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
                               from) == quote &&
        (quote - from) % 4 == 0;
  }
  if (!wellFormed) {
    return Reply{400, R"({"error":{"code":"ErrorInvalidRequest"}})", "application/json", {}};
  }
  return Reply{202, "", "", {}};
}

bool hasBearer(const RecordedRequest& request) {
  return request.header("Authorization") == std::string("Bearer ") + kBenchToken;
}

const Reply kNoToken{
    401, R"({"error":{"code":"InvalidAuthenticationToken"}})", "application/json", {}};
const Reply kBadRequest{400, R"({"error":{"code":"ErrorInvalidRequest"}})", "application/json", {}};

Reply answerDraft(const RecordedRequest& request) {
  if (!hasBearer(request)) return kNoToken;
  const bool wellFormed = request.header("Content-Type") == "application/json" &&
                          has(request.body, R"("toRecipients":[)") &&
                          request.header("Content-Length") == std::to_string(request.body.size());
  if (!wellFormed) return kBadRequest;
  return Reply{201, R"({"id":"bench-draft","isDraft":true})", "application/json", {}};
}

// The upload address names the port the session was asked on: the same fake takes the ranges.
Reply answerUploadSession(const RecordedRequest& request, int port) {
  if (!hasBearer(request)) return kNoToken;
  if (!has(request.body, R"({"AttachmentItem":{"attachmentType":"file","name":")")) {
    return kBadRequest;
  }
  return Reply{201,
               R"({"uploadUrl":"https://127.0.0.1:)" + std::to_string(port) +
                   R"(/upload/bench-draft?authtoken=bench-upload","nextExpectedRanges":["0-"]})",
               "application/json",
               {}};
}

// A range counts only without any Authorization header, on the session's own authorisation, and
// with a Content-Range that matches its body.
Reply answerRange(const RecordedRequest& request) {
  if (request.hasHeader("Authorization") || request.query != "authtoken=bench-upload") {
    return kNoToken;
  }
  unsigned long long first = 0, last = 0, total = 0;
  if (std::sscanf(request.header("Content-Range").c_str(), "bytes %llu-%llu/%llu", &first, &last,
                  &total) != 3 ||
      last < first || request.body.size() != last - first + 1 ||
      request.header("Content-Type") != "application/octet-stream") {
    return kBadRequest;
  }
  if (last + 1 == total) return Reply{201, "", "", {}};
  return Reply{200,
               R"({"nextExpectedRanges":[")" + std::to_string(last + 1) + R"("]})",
               "application/json",
               {}};
}

std::atomic<unsigned long long> batchBytes{0};
std::size_t eventBytes = 0;  // 0: the events as graph_batch_data.h makes them

// Text for an event's body: sentences with the escapes and the non-ASCII letters of real mail.
std::string bodyText(std::size_t bytes) {
  static const std::string sentence =
      "Agenda: review the quarterly plan, the \\\"open\\\" budget lines and the staffing of "
      "Zoë's team in Málaga.\\n";
  std::string text;
  while (text.size() + sentence.size() <= bytes) text += sentence;
  return text;
}

// A Graph event of about `eventBytes` bytes: the batch event with text added to its body.
std::string paddedEvent(const std::string& id) {
  std::string event = ov::bench::graphEvent(id);
  if (event.size() >= eventBytes) return event;
  const std::string content = R"("content":"Quarterly plan)";
  const auto at = event.find(content);
  if (at == std::string::npos) return event;
  event.insert(at + content.size(), "\\n" + bodyText(eventBytes - event.size() - 2));
  return event;
}

// The large event: an HTML body of `bodyPercent` of `bytes`, then attendees up to `bytes` in all.
std::string largeEvent(std::size_t bytes, std::size_t bodyPercent) {
  std::string event = ov::bench::graphEvent("bench-large");
  const std::string body = R"("body":{"contentType":"text","content":"Quarterly plan"})";
  const auto bodyAt = event.find(body);
  if (bodyAt != std::string::npos) {
    event.replace(bodyAt, body.size(),
                  R"("body":{"contentType":"html","content":"<html><body><p>)" +
                      bodyText(bytes / 100 * bodyPercent) + R"(</p></body></html>"})");
  }
  const std::string attendees = R"("attendees":[)";
  const auto listAt = event.find(attendees);
  if (listAt == std::string::npos) return event;
  const auto listEnd = event.find("}}],", listAt) + 3;
  std::string list = attendees;
  const std::size_t rest = bytes - (event.size() - (listEnd - listAt));
  const char* responses[] = {"accepted", "tentativelyAccepted", "declined", "none"};
  for (std::size_t n = 0; list.size() + 200 < rest; ++n) {
    if (n > 0) list += ',';
    list += R"({"type":")" + std::string(n % 7 == 0 ? "optional" : "required") +
            R"(","status":{"response":")" + responses[n % 4] +
            R"(","time":"2024-04-21T08:15:00Z"},"emailAddress":{"name":"Person )" +
            std::to_string(n) + R"( Müller","address":"person)" + std::to_string(n) +
            R"(@example.com"}})";
  }
  event.replace(listAt, listEnd - listAt, list + "]");
  return event;
}

Reply answerBatch(const RecordedRequest& request) {
  if (request.header("Authorization") != std::string("Bearer ") + kBenchToken) {
    return Reply{401, R"({"error":{"code":"InvalidAuthenticationToken"}})", "application/json", {}};
  }
  auto body = ov::json::parse(request.body);
  const ov::json::Value* requests = body ? body->find("requests") : nullptr;
  if (requests == nullptr || !requests->isArray()) {
    return Reply{400, R"({"error":{"code":"BadRequest"}})", "application/json", {}};
  }
  // Graph refuses a batch of more than 20 requests as a whole.
  if (requests->asArray().size() > 20) {
    return Reply{400,
                 R"({"error":{"code":"BadRequest","message":"Too many requests in batch."}})",
                 "application/json",
                 {}};
  }
  std::vector<std::string> requestIDs;
  std::vector<std::string> ids;
  for (const auto& r : requests->asArray()) {
    const ov::json::Value* id = r.find("id");
    const ov::json::Value* url = r.find("url");
    const ov::json::Value* method = r.find("method");
    if (!id || !id->isString() || !url || !url->isString() || !method || !method->isString() ||
        method->asString() != "GET") {
      return Reply{400, R"({"error":{"code":"BadRequest"}})", "application/json", {}};
    }
    const std::string& path = url->asString();
    requestIDs.push_back(id->asString());
    ids.push_back(path.substr(path.rfind('/') + 1));
  }
  std::string answer = ov::bench::graphBatchAnswer(
      requestIDs, ids, eventBytes > 0 ? paddedEvent : ov::bench::graphEvent);
  batchBytes += answer.size();
  return Reply{200, std::move(answer), "application/json", {}};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t largeEventMiB = 0;
  std::size_t bodyPercent = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--event-bytes") == 0) {
      eventBytes = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--large-event-mib") == 0) {
      largeEventMiB = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--large-event-body-percent") == 0) {
      bodyPercent = std::min<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10), 99);
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--event-bytes N] [--large-event-mib M] [--large-event-body-percent P]\n",
          argv[0]);
      return 2;
    }
  }
  const std::string large = largeEventMiB > 0 ? largeEvent(largeEventMiB << 20, bodyPercent) : "";
  const ov::bench::FakeProcess process;  // before the servers start their threads

  ov::fakes::FakeServer loginServer;
  loginServer.on("POST", "/bench-tenant/oauth2/v2.0/token", answerTokenRequest);
  ov::fakes::FakeServer graphServer;
  graphServer.on("POST", "/v1.0/users/ann@example.com/sendMail", answerSendMail);
  graphServer.on("POST", "/v1.0/$batch", answerBatch);
  const std::string draft = "/v1.0/users/ann@example.com/messages";
  graphServer.on("POST", draft, answerDraft);
  graphServer.on("POST", draft + "/bench-draft/attachments/createUploadSession",
                 [port = graphServer.port()](const RecordedRequest& request) {
                   return answerUploadSession(request, port);
                 });
  graphServer.on("POST", draft + "/bench-draft/attachments", [](const RecordedRequest& request) {
    return hasBearer(request) ? Reply{201, R"({"id":"a"})", "application/json", {}} : kNoToken;
  });
  graphServer.on("POST", draft + "/bench-draft/send", [](const RecordedRequest& request) {
    return hasBearer(request) ? Reply{202, "", "", {}} : kNoToken;
  });
  graphServer.on("DELETE", draft + "/bench-draft", [](const RecordedRequest& request) {
    return hasBearer(request) ? Reply{204, "", "", {}} : kNoToken;
  });
  graphServer.on("PUT", "/upload/bench-draft", answerRange);
  graphServer.on("GET", "/v1.0/users/ann@example.com/events/bench-large",
                 [&large](const RecordedRequest& request) {
                   if (!hasBearer(request)) return kNoToken;
                   if (large.empty()) return Reply{404, "{}", "application/json", {}};
                   return Reply{200, large, "application/json", {}};
                 });
  graphServer.on("GET", "/bench/batch-bytes", [](const RecordedRequest&) {
    return Reply{200, std::to_string(batchBytes.load()), "text/plain", {}};
  });

  return process.serve({&loginServer, &graphServer});
}
