// Microsoft Graph: calendar events, the JSON batch read and mail sending.
#pragma once

#include <memory>
#include <string>

#include "platform/json/value.h"
#include "platform/result.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::http {
class Client;
}

namespace ov::services {

class GraphClient;
class TokenSource;
struct GraphEventStart;

class MSGraphService {
 public:
  explicit MSGraphService(const RunContext& ctx) : ctx(ctx) {}

  MSGraphEventResult CreateEvent(const json::Value& data);
  MSGraphEventResult ModifyEvent(const json::Value& data);
  MSGraphEventResult DeleteEvent(const json::Value& data);
  MSGraphEventResult GetEvent(const json::Value& data);
  // An MSGraphEventResult on its failure paths, an MSGraphBatchGetEventResult once the batch
  // answer was read.
  ResultRecord BatchGetEvents(const json::Value& data);
  MSGraphMailResult SendMail(const json::Value& data);

 private:
  // The access token for Graph: "accessToken" trimmed of white space when that leaves text,
  // otherwise one from the client-credentials grant with "tenantID", "clientID" and
  // "clientSecret" (one request). The error's text is the message to print as it is.
  Result<std::string> authenticate(const json::Object& data);

  // A Graph client for `token` over the run's HTTPS client.
  GraphClient graphClient(std::string token);

  // The start the event operations share: the data must be an object, then authorisation, then
  // "userID". On failure, the record to print.
  tl::expected<GraphEventStart, MSGraphEventResult> startEvent(const json::Value& input);

  // One HTTPS client for the run, made on first use: the grant and Graph share it.
  std::shared_ptr<http::Client> http();

  const RunContext& ctx;
  std::shared_ptr<http::Client> http_;
  // In a worker, the grant that gave the run's token, kept for a fresh one should Graph refuse a
  // token kept from an earlier command; null otherwise.
  std::shared_ptr<TokenSource> grant_;
};

inline MSGraphService NewMSGraphService(const RunContext& ctx) {
  return MSGraphService(ctx);
}

}  // namespace ov::services
