// The status page: what the services hold and the latest requests, as one HTML document built
// on each request. Read-only: no form, no script.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sandbox/core/request_log.h"
#include "sandbox/core/service.h"

namespace ov::sandbox {

struct StatusInfo {
  int port = 0;
  std::string caFile;
  std::string stateDir;
};

std::string renderStatusPage(const std::vector<std::shared_ptr<Service>>& services,
                             const std::vector<LogEntry>& requests, const StatusInfo& info);
// The same requests as a JSON array, newest first, each as its log line.
std::string renderRequestsJson(const std::vector<LogEntry>& requests);

}  // namespace ov::sandbox
