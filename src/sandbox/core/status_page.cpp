#include "sandbox/core/status_page.h"

namespace ov::sandbox {
namespace {

constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.4em;background:#1f3a5f;color:#fff;padding:.3em .6em}"
    "h2{font-size:1.15em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse;font-size:.9em}"
    "td,th{border:1px solid #ddd;padding:.2em .5em;text-align:left;vertical-align:top}"
    "th{background:#f3f3f3}code{background:#f6f6f6;padding:0 .2em}"
    ".fault{color:#a00}.empty{color:#777}";

}  // namespace

std::string renderStatusPage(const std::vector<std::shared_ptr<Service>>& services,
                             const std::vector<LogEntry>& requests, const StatusInfo& info) {
  std::string html;
  html.reserve(16384);
  html +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>ov-sandbox</title><style>";
  html += kStyle;
  html += "</style></head><body>\n<h1>ov-sandbox</h1>\n<p id=\"setup\">Proxy <code>";
  html += htmlEscape("http://127.0.0.1:" + std::to_string(info.port));
  html += "</code>, CA <code>";
  html += htmlEscape(info.caFile);
  html += "</code>, state <code>";
  html += htmlEscape(info.stateDir);
  html += "</code></p>\n";
  // Each service writes its own <section id="service-NAME"> with a heading of its own.
  for (const auto& service : services) service->writeStatus(html);
  html +=
      "<section id=\"requests-section\"><h2>Requests</h2>\n<table id=\"requests\"><thead><tr>"
      "<th>time</th><th>host</th><th>method</th><th>target</th><th>status</th><th>ms</th>"
      "<th>fault</th></tr></thead><tbody>\n";
  for (const auto& entry : requests) {
    html += entry.fault.empty() ? "<tr class=\"request\">" : "<tr class=\"request fault\">";
    html += "<td>" + htmlEscape(rfc3339Millis(entry.time)) + "</td>";
    html += "<td>" + htmlEscape(entry.host) + "</td>";
    html += "<td>" + htmlEscape(entry.method) + "</td>";
    html += "<td>" + htmlEscape(entry.target) + "</td>";
    html += "<td>" + (entry.status ? std::to_string(entry.status) : std::string("-")) + "</td>";
    html += "<td>" + std::to_string(entry.ms) + "</td>";
    html += "<td>" + htmlEscape(entry.fault) + "</td></tr>\n";
  }
  if (requests.empty()) html += "<tr class=\"empty\"><td colspan=\"7\">none yet</td></tr>\n";
  html += "</tbody></table></section>\n</body></html>\n";
  return html;
}

std::string renderRequestsJson(const std::vector<LogEntry>& requests) {
  std::string out = "[";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i) out += ',';
    out += logLine(requests[i]);
  }
  out += "]\n";
  return out;
}

}  // namespace ov::sandbox
