#include "cli/dispatch.h"

#include <algorithm>
#include <array>

#include "services/assistant/openai.h"
#include "services/gcalendar/gcalendar.h"
#include "services/gmail/gmail.h"
#include "services/msgraph/msgraph.h"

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

constexpr std::array<Entry, 13> kTable = {{
    {"gmail", "send", call<GmailService, kGmail, &GmailService::Send>},
    {"gcalendar", "createEvent",
     call<GCalendarService, kGCalendar, &GCalendarService::CreateEvent>},
    {"gcalendar", "modifyEvent",
     call<GCalendarService, kGCalendar, &GCalendarService::ModifyEvent>},
    {"gcalendar", "deleteEvent",
     call<GCalendarService, kGCalendar, &GCalendarService::DeleteEvent>},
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

// The services are the ones the table names: a service is known when any action belongs to it.
bool knownService(std::string_view service) {
  for (const auto& entry : kTable) {
    if (entry.service == service) return true;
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

std::vector<ServiceActions> serviceActions() {
  std::vector<ServiceActions> out;
  for (const auto& entry : kTable) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ServiceActions& s) { return s.service == entry.service; });
    if (it == out.end()) it = out.insert(out.end(), ServiceActions{entry.service, {}});
    it->actions.push_back(entry.action);
  }
  return out;
}

}  // namespace ov::cli
