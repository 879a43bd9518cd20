// Microsoft Graph: calendar events, the JSON batch read and mail sending.
#pragma once

#include "platform/json/value.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::services {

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
  const RunContext& ctx;
};

inline MSGraphService NewMSGraphService(const RunContext& ctx) {
  return MSGraphService(ctx);
}

}  // namespace ov::services
