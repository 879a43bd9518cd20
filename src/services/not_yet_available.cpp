// Operations whose integration is not built yet. Each answers with its own record type and an
// explicit failure, so the product never mistakes a missing integration for success. An
// integration removes its operations from here when it lands.
#include <string>

#include "services/gcalendar.h"
#include "services/gmail.h"
#include "services/msgraph.h"

namespace ov::services {
namespace {

template <typename R>
R unavailable(const char* action) {
  R r;
  r.Success = false;
  r.Message = std::string(action) + " is not available in this build";
  return r;
}

}  // namespace

ResultRecord GCalendarService::BatchGetEvents(const json::Value&) {
  (void)ctx;
  return unavailable<EventResult>("batchGetEvents");
}

SendResult GmailService::Send(const json::Value&) {
  (void)ctx;
  return unavailable<SendResult>("send");
}

MSGraphEventResult MSGraphService::CreateEvent(const json::Value&) {
  (void)ctx;
  return unavailable<MSGraphEventResult>("createEvent");
}
MSGraphEventResult MSGraphService::ModifyEvent(const json::Value&) {
  return unavailable<MSGraphEventResult>("modifyEvent");
}
MSGraphEventResult MSGraphService::DeleteEvent(const json::Value&) {
  return unavailable<MSGraphEventResult>("deleteEvent");
}
MSGraphEventResult MSGraphService::GetEvent(const json::Value&) {
  return unavailable<MSGraphEventResult>("getEvent");
}
ResultRecord MSGraphService::BatchGetEvents(const json::Value&) {
  return unavailable<MSGraphEventResult>("batchGetEvents");
}
MSGraphMailResult MSGraphService::SendMail(const json::Value&) {
  return unavailable<MSGraphMailResult>("sendMail");
}

}  // namespace ov::services
