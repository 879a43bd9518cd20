#include "services/gmail/gmail.h"

#include "services/not_available.h"

namespace ov::services {

SendResult GmailService::Send(const json::Value&) {
  (void)ctx;
  return notAvailable<SendResult>("send");
}

}  // namespace ov::services
