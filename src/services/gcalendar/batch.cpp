#include "services/gcalendar/gcalendar.h"
#include "services/not_available.h"

namespace ov::services {

ResultRecord GCalendarService::BatchGetEvents(const json::Value&) {
  return notAvailable<EventResult>("batchGetEvents");
}

}  // namespace ov::services
