#include "services/msgraph/msgraph.h"

#include "services/not_available.h"

namespace ov::services {

MSGraphEventResult MSGraphService::CreateEvent(const json::Value&) {
  (void)ctx;
  return notAvailable<MSGraphEventResult>("createEvent");
}
MSGraphEventResult MSGraphService::ModifyEvent(const json::Value&) {
  return notAvailable<MSGraphEventResult>("modifyEvent");
}
MSGraphEventResult MSGraphService::DeleteEvent(const json::Value&) {
  return notAvailable<MSGraphEventResult>("deleteEvent");
}
MSGraphEventResult MSGraphService::GetEvent(const json::Value&) {
  return notAvailable<MSGraphEventResult>("getEvent");
}
ResultRecord MSGraphService::BatchGetEvents(const json::Value&) {
  return notAvailable<MSGraphEventResult>("batchGetEvents");
}
MSGraphMailResult MSGraphService::SendMail(const json::Value&) {
  return notAvailable<MSGraphMailResult>("sendMail");
}

}  // namespace ov::services
