// Google's token endpoint, Calendar API and Gmail API as one process for whole-process timings:
// two fake HTTPS servers (two ports, so a client opens two connections as it does against
// Google's two hosts). Prints the token server's port, then the API server's port, one per line;
// answers
//   POST /token                                        with a bearer token
//   GET  /calendar/v3/calendars/primary/events/e1      with a small event
//   POST /gmail/v1/users/me/messages/send              with the sent message's resource
// and stops on SIGINT or SIGTERM.

#include <cstdio>
#include <string>

#include "fake_process.h"
#include "fakes/fake_server.h"

namespace {

using ov::fakes::RecordedRequest;
using ov::fakes::Reply;

constexpr const char* kTokenAnswer =
    R"({"access_token":"t","token_type":"Bearer","expires_in":3600})";

constexpr const char* kEventAnswer =
    R"({"kind":"calendar#event","id":"e1","status":"confirmed",)"
    R"("htmlLink":"https://calendar.example/event?eid=e1","summary":"Planning",)"
    R"("description":"Quarterly","location":"Room 1",)"
    R"("start":{"dateTime":"2024-05-01T09:00:00+02:00","timeZone":"Europe/Berlin"},)"
    R"("end":{"dateTime":"2024-05-01T10:00:00+02:00","timeZone":"Europe/Berlin"},)"
    R"("attendees":[{"email":"a@example.com","responseStatus":"needsAction"},)"
    R"({"email":"b@example.com","responseStatus":"accepted"}],"transparency":"opaque"})";

// Both answers are refused when the request is not the one a real client sends, so that a
// timing whose requests went wrong shows up as a failed run rather than as a fast one.
Reply answerTokenRequest(const RecordedRequest& request) {
  const bool jwtGrant =
      request.body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer") !=
          std::string::npos &&
      request.body.find("assertion=") != std::string::npos;
  if (!jwtGrant) return Reply{400, R"({"error":"invalid_grant"})", "application/json", {}};
  return Reply{200, kTokenAnswer, "application/json", {}};
}

Reply answerEventRequest(const RecordedRequest& request) {
  if (request.header("Authorization") != "Bearer t") {
    return Reply{401, R"({"error":{"code":401,"message":"unauthorized"}})", "application/json", {}};
  }
  return Reply{200, kEventAnswer, "application/json", {}};
}

// A send counts only with the bearer token and a body of the form {"raw":"<base64url>"} whose
// length matches what was announced.
Reply answerSendRequest(const RecordedRequest& request) {
  if (request.header("Authorization") != "Bearer t") {
    return Reply{401, R"({"error":{"code":401,"message":"unauthorized"}})", "application/json", {}};
  }
  const std::string& body = request.body;
  const std::string prefix = R"({"raw":")";
  const bool wellFormed =
      body.size() >= prefix.size() + 2 && body.compare(0, prefix.size(), prefix) == 0 &&
      body.compare(body.size() - 2, 2, "\"}") == 0 &&
      body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=",
                             prefix.size()) == body.size() - 2 &&
      request.header("Content-Length") == std::to_string(body.size());
  if (!wellFormed) {
    return Reply{400, R"({"error":{"code":400,"message":"bad raw"}})", "application/json", {}};
  }
  return Reply{200,
               R"({"id":"18f0c0ffee","threadId":"18f0c0ffee","labelIds":["SENT"]})",
               "application/json",
               {}};
}

}  // namespace

int main() {
  const ov::bench::FakeProcess process;  // before the servers start their threads

  ov::fakes::FakeServer tokenServer;
  tokenServer.on("POST", "/token", answerTokenRequest);
  ov::fakes::FakeServer apiServer;
  apiServer.on("GET", "/calendar/v3/calendars/primary/events/e1", answerEventRequest);
  apiServer.on("POST", "/gmail/v1/users/me/messages/send", answerSendRequest);

  return process.serve({&tokenServer, &apiServer});
}
