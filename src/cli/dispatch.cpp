#include "cli/dispatch.h"

#include <array>

#include "services/gcalendar.h"
#include "services/gmail.h"
#include "services/msgraph.h"
#include "services/assistant/openai.h"

namespace ov::cli {
namespace {

using services::ResultRecord;
using services::RunContext;

using Operation = ResultRecord (*)(const RunContext&, const json::Value&);

struct Entry {
  std::string_view service;
  std::string_view action;
  Operation call;
};

// Each operation gets a fresh service object holding the run's context.
template <typename Service, Service (*make)(const RunContext&), auto method>
ResultRecord call(const RunContext& ctx, const json::Value& data) {
  Service service = make(ctx);
  return ResultRecord((service.*method)(data));
}

using services::GCalendarService;
using services::GmailService;
using services::MSGraphService;
using services::OpenAIService;

constexpr auto kGCalendar = &services::NewGCalendarService;
constexpr auto kGmail = &services::NewGmailService;
constexpr auto kMSGraph = &services::NewMSGraphService;
constexpr auto kOpenAI = &services::NewOpenAIService;

constexpr std::array<std::string_view, 4> kServices = {"gmail", "openai", "gcalendar", "msgraph"};

constexpr std::array<Entry, 13> kTable = {{
    {"gmail", "send", call<GmailService, kGmail, &GmailService::Send>},
    {"gcalendar", "createEvent", call<GCalendarService, kGCalendar, &GCalendarService::CreateEvent>},
    {"gcalendar", "modifyEvent", call<GCalendarService, kGCalendar, &GCalendarService::ModifyEvent>},
    {"gcalendar", "deleteEvent", call<GCalendarService, kGCalendar, &GCalendarService::DeleteEvent>},
    {"gcalendar", "getEvent", call<GCalendarService, kGCalendar, &GCalendarService::GetEvent>},
    {"gcalendar", "batchGetEvents",
     call<GCalendarService, kGCalendar, &GCalendarService::BatchGetEvents>},
    {"msgraph", "createEvent", call<MSGraphService, kMSGraph, &MSGraphService::CreateEvent>},
    {"msgraph", "modifyEvent", call<MSGraphService, kMSGraph, &MSGraphService::ModifyEvent>},
    {"msgraph", "deleteEvent", call<MSGraphService, kMSGraph, &MSGraphService::DeleteEvent>},
    {"msgraph", "getEvent", call<MSGraphService, kMSGraph, &MSGraphService::GetEvent>},
    {"msgraph", "batchGetEvents", call<MSGraphService, kMSGraph, &MSGraphService::BatchGetEvents>},
    {"msgraph", "sendMail", call<MSGraphService, kMSGraph, &MSGraphService::SendMail>},
    {"openai", "send", call<OpenAIService, kOpenAI, &OpenAIService::Send>},
}};

bool knownService(std::string_view service) {
  for (auto s : kServices) {
    if (s == service) return true;
  }
  return false;
}

}  // namespace

Dispatch dispatch(std::string_view service, std::string_view action, const json::Value& data,
                  const RunContext& ctx) {
  if (!knownService(service)) return {Dispatch::Outcome::UnknownService, std::nullopt};
  for (const auto& entry : kTable) {
    if (entry.service == service && entry.action == action) {
      return {Dispatch::Outcome::Done, entry.call(ctx, data)};
    }
  }
  return {Dispatch::Outcome::UnknownAction, std::nullopt};
}

}  // namespace ov::cli
