// Gmail: sending one message as a Google service account acting for the sender's mailbox.
#pragma once

#include "platform/json/value.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::services {

class GmailService {
 public:
  explicit GmailService(const RunContext& ctx) : ctx(ctx) {}

  SendResult Send(const json::Value& data);

 private:
  const RunContext& ctx;
};

inline GmailService NewGmailService(const RunContext& ctx) {
  return GmailService(ctx);
}

}  // namespace ov::services
