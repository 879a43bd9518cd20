#include "sandbox/microsoft/microsoft_service.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "sandbox/microsoft/microsoft_internal.h"

namespace ov::sandbox::microsoft::detail {

namespace {

// Graph's code for a status it answers on its own (a fault, an unknown path).
struct StatusCode {
  int status;
  std::string_view code;
  std::string_view message;
};
constexpr StatusCode kStatusCodes[] = {
    {400, "BadRequest", "Bad request."},
    {401, "InvalidAuthenticationToken", "Access token validation failure."},
    {403, "Forbidden", "Access is denied. Check credentials and try again."},
    {404, "ResourceNotFound", "Resource could not be discovered."},
    {405, "BadRequest", kBadMethod},
    {409, "ConflictError", "The request conflicts with the current state of the item."},
    {412, "PreconditionFailed", "The precondition given in the request header failed."},
    {413, "RequestEntityTooLarge", "The request is larger than the service accepts."},
    // Graph's throttling answer, as its throttling guidance shows it.
    {429, "TooManyRequests", "Please retry again later."},
    {500, "InternalServerError", "Internal server error"},
    {502, "BadGateway", "Bad gateway"},
    {503, "ServiceUnavailable", "Service unavailable"},
    {504, "GatewayTimeout", "Gateway timeout"},
};

// A status Graph has no code of its own for takes the one of its class (500 or 400).
const StatusCode& statusCode(int status) {
  const int wanted = std::any_of(std::begin(kStatusCodes), std::end(kStatusCodes),
                                 [status](const StatusCode& s) { return s.status == status; })
                         ? status
                     : status >= 500 ? 500
                                     : 400;
  return *std::find_if(std::begin(kStatusCodes), std::end(kStatusCodes),
                       [wanted](const StatusCode& s) { return s.status == wanted; });
}

}  // namespace

std::string toHex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

// A request id in the form Graph gives one; zeros when no random bytes come.
std::string uuid() {
  auto bytes = crypto::secureRandomBytes(16);
  const std::string hex = toHex(bytes ? *bytes : std::string(16, '\0'));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string lowerAscii(std::string_view s) {
  return text::toLowerAscii(s);
}

// The segments of a path, each decoded; none when an escape is broken. A trailing "/" adds no
// segment.
std::optional<std::vector<std::string>> pathSegments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (true) {
    const auto slash = path.find('/');
    auto decoded = percentDecode(path.substr(0, slash));
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// name=value pairs of a query or form body, decoded; none for a broken escape.
std::optional<std::vector<std::pair<std::string, std::string>>> formPairs(std::string_view s,
                                                                          bool plusIsSpace) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!s.empty()) {
    const auto amp = s.find('&');
    const std::string_view pair = s.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      auto name = percentDecode(pair.substr(0, eq), plusIsSpace);
      auto value = percentDecode(
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), plusIsSpace);
      if (!name || !value) return std::nullopt;
      pairs.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string jsonText(const json::Value& value) {
  auto text = json::toString(value);
  return text ? std::move(*text) : std::string("null");
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::writeString(out, s);
  return out;
}

// An OData key literal: the value in single quotes, each quote doubled.
std::string odataKey(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Graph writes the @ of a user principal name escaped in the context URL:
    // users('john.doe%40contoso.onmicrosoft.com').
    if (c == '@') {
      out += "%40";
      continue;
    }
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Setup

MicrosoftService::MicrosoftService(const ServiceSetup& setup)
    : state_(setup.state), now_(setup.now), limits_(setup.limits) {
  if (state_ == nullptr) throw std::runtime_error("microsoft: no state folder");
  readConfig(setup.config);
  loadState();
}

void MicrosoftService::readConfig(const json::Value* config) {
  if (config == nullptr || config->isNull()) return;
  if (!config->isObject()) throw std::runtime_error("config: \"microsoft\" must be an object");
  if (const json::Value* clients = config->find("clients"); clients && !clients->isNull()) {
    if (!clients->isArray()) throw std::runtime_error("config: microsoft.clients must be an array");
    for (std::size_t i = 0; i < clients->asArray().size(); ++i) {
      const json::Value& entry = clients->asArray()[i];
      const auto member = [&](std::string_view name) -> std::string {
        const json::Value* v = entry.isObject() ? entry.find(name) : nullptr;
        if (v == nullptr || !v->isString() || v->asString().empty()) {
          throw std::runtime_error("config: microsoft.clients[" + std::to_string(i) +
                                   "] needs a non-empty string \"" + std::string(name) + "\"");
        }
        return v->asString();
      };
      Client client;
      client.tenant = lowerAscii(member("tenant"));
      client.clientId = lowerAscii(member("clientId"));
      auto hash = crypto::sha256OfParts({member("clientSecret")});
      if (!hash) throw std::runtime_error("config: microsoft.clients: " + hash.error().text);
      client.secretHash = *hash;
      clients_.push_back(std::move(client));
    }
  }
  if (const json::Value* tokens = config->find("tokens"); tokens && !tokens->isNull()) {
    if (!tokens->isArray()) throw std::runtime_error("config: microsoft.tokens must be an array");
    for (const auto& t : tokens->asArray()) {
      if (!t.isString() || t.asString().empty()) {
        throw std::runtime_error("config: microsoft.tokens must hold non-empty strings");
      }
      configTokens_.push_back(t.asString());
    }
  }
  if (const json::Value* order = config->find("batchResponseOrder"); order && !order->isNull()) {
    const std::string o = order->isString() ? order->asString() : std::string();
    if (o == "request") {
      batchOrder_ = BatchOrder::Request;
    } else if (o == "reverse") {
      batchOrder_ = BatchOrder::Reverse;
    } else if (o == "shuffle") {
      batchOrder_ = BatchOrder::Shuffle;
    } else {
      throw std::runtime_error(
          "config: microsoft.batchResponseOrder must be \"request\", \"reverse\" or \"shuffle\"");
    }
  }
}

void MicrosoftService::loadState() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path users = state_->path("microsoft/users");
  for (fs::directory_iterator it(users, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::string folder = it->path().filename().string();
    // safeName writes every other byte as %XX, so decoding gives the user back.
    auto user = folder == "%" ? std::optional<std::string>(std::string()) : percentDecode(folder);
    if (!user) continue;
    const std::string dir = "microsoft/users/" + folder + "/events";
    for (const auto& file : state_->list(dir)) {
      if (file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
      auto text = state_->readFile(dir + "/" + file);
      if (!text) continue;
      auto parsed = json::parse(*text);
      if (!parsed || !parsed->isObject()) continue;
      const json::Value* id = parsed->find("id");
      if (id == nullptr || !id->isString() || safeName(id->asString()) + ".json" != file) continue;
      events_[*user][id->asString()] = parsed->asObject();
    }
  }
  for (const auto& file : state_->list("mail")) {
    // graph-NNNNNN.eml: numbering goes on after the highest present.
    if (file.rfind("graph-", 0) != 0 || file.size() < 10 ||
        file.compare(file.size() - 4, 4, ".eml") != 0) {
      continue;
    }
    if (auto n = decimal(std::string_view(file).substr(6, file.size() - 10)); n) {
      nextMail_ = std::max<unsigned long>(nextMail_, static_cast<unsigned long>(*n) + 1);
    }
  }
  if (auto index = state_->readFile("microsoft/mails.jsonl")) {
    std::string_view rest = *index;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      auto line = json::parse(rest.substr(0, nl));
      if (line && line->isObject()) {
        SentMail m;
        for (auto [name, field] : {std::pair{"file", &SentMail::file},
                                   {"from", &SentMail::from},
                                   {"to", &SentMail::to},
                                   {"subject", &SentMail::subject}}) {
          const json::Value* v = line->find(name);
          if (v && v->isString()) m.*field = v->asString();
        }
        sent_.push_back(std::move(m));
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // Upload data of an earlier run belongs to sessions that ended with it.
  std::filesystem::remove_all(state_->path("microsoft/uploads"), ec);
}

// ---------------------------------------------------------------------------------------------
// Answers

Response MicrosoftService::graphError(int status, std::string_view code,
                                      std::string_view message) const {
  const std::string id = uuid();
  std::string date = isoTime(now()).substr(0, 19);
  std::string body =
      "{\"error\":{\"code\":" + jsonString(code) + ",\"message\":" + jsonString(message) +
      ",\"innerError\":{\"date\":" + jsonString(date) + ",\"request-id\":" + jsonString(id) +
      ",\"client-request-id\":" + jsonString(id) + "}}}";
  Response r = Response::text(status, std::move(body), std::string(kGraphType));
  r.headers.emplace_back("request-id", id);
  r.headers.emplace_back("client-request-id", id);
  return r;
}

Response MicrosoftService::graphJson(int status, const json::Value& body) const {
  Response r = Response::text(status, jsonText(body), std::string(kGraphType));
  r.headers.emplace_back("request-id", uuid());
  return r;
}

Response MicrosoftService::fault(int status) const {
  const StatusCode& s = statusCode(status);
  return graphError(status, s.code, s.message);
}

// The token host answers in the identity platform's shape, not Graph's.
Response MicrosoftService::faultFor(std::string_view host, int status) const {
  if (text::equalFoldAscii(host, kLoginHost)) return loginFault(status, now());
  return fault(status);
}

std::optional<json::Object> MicrosoftService::objectBody(const std::string& body,
                                                         Response& refusal) const {
  if (body.empty()) {
    refusal = graphError(400, "BadRequest", kEmptyPayload);
    return std::nullopt;
  }
  auto parsed = json::parse(body);
  if (!parsed || !parsed->isObject()) {
    refusal = graphError(400, "BadRequest", kBadPayload);
    return std::nullopt;
  }
  return std::move(parsed->asObject());
}

std::optional<std::string> MicrosoftService::newId(std::size_t bytes,
                                                   std::string_view prefix) const {
  auto random = crypto::secureRandomBytes(bytes);
  if (!random) return std::nullopt;
  return std::string(prefix) + crypto::base64UrlEncode(*random);
}

std::optional<std::string> MicrosoftService::newChangeKey() const {
  auto random = crypto::secureRandomBytes(21);
  if (!random) return std::nullopt;
  return crypto::base64Encode(*random);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

Response MicrosoftService::handle(const Request& request) {
  std::lock_guard lock(mutex_);
  if (text::equalFoldAscii(request.host, kLoginHost)) return token(request);
  return graph(request);
}

// ---------------------------------------------------------------------------------------------
// Graph

Response MicrosoftService::graph(const Request& request) {
  auto segments = pathSegments(request.path);
  if (!segments) return graphError(400, "BadRequest", "The request URL is malformed.");
  // The upload address carries its own authorization.
  if (request.path.rfind(kUploadPath, 0) == 0 && segments->size() == 3) {
    return upload(request, (*segments)[2]);
  }
  if (segments->empty() || ((*segments)[0] != "v1.0" && (*segments)[0] != "beta")) {
    return graphError(404, "BadRequest", "Invalid version.");
  }
  if (auto refusal = authorize(request)) return std::move(*refusal);
  if (segments->size() == 2 && (*segments)[1] == "$batch") {
    if (request.method != "POST") return graphError(405, "BadRequest", kBadMethod);
    return batch(request);
  }
  return route(request.method, *segments, request.query, request.headers, request.body);
}

Response MicrosoftService::route(const std::string& method, const Segments& segments,
                                 std::string_view query, const Headers& headers,
                                 const std::string& body) {
  if (segments.size() >= 2 && segments[1] == "me") return graphError(400, "BadRequest", kMeApp);
  if (segments.size() < 4 || segments[1] != "users" || segments[2].empty()) {
    const std::string segment = segments.size() > 1 ? segments[1] : std::string();
    return graphError(404, "ResourceNotFound",
                      "Resource not found for the segment '" + segment + "'.");
  }
  const std::string& user = segments[2];
  const Segments rest(segments.begin() + 3, segments.end());
  if (rest[0] == "events") return events(method, user, rest, query, headers, body);
  if (rest[0] == "sendMail" || rest[0] == "messages") return mail(method, user, rest, body);
  return graphError(404, "ResourceNotFound",
                    "Resource not found for the segment '" + rest[0] + "'.");
}

// ---------------------------------------------------------------------------------------------
// Status page

void MicrosoftService::writeStatus(std::string& html) const {
  std::lock_guard lock(mutex_);
  const auto when = [](const json::Object& event, const char* name) {
    const auto it = event.find(name);
    if (it == event.end() || !it->second.isObject()) return std::string();
    const json::Value* dt = it->second.find("dateTime");
    const json::Value* tz = it->second.find("timeZone");
    std::string out = dt && dt->isString() ? dt->asString() : std::string();
    if (tz && tz->isString()) out += " " + tz->asString();
    return out;
  };
  const auto member = [](const json::Object& event, const char* name) {
    const auto it = event.find(name);
    return it != event.end() && it->second.isString() ? it->second.asString() : std::string();
  };
  html += "<section id=\"service-microsoft\">\n<h2>Microsoft Graph</h2>\n<h3>Events</h3>\n";
  bool any = false;
  for (const auto& [user, list] : events_) {
    if (list.empty()) continue;
    any = true;
    html += "<h4>" + htmlEscape(user) +
            "</h4>\n<table>\n"
            "<tr><th>id</th><th>subject</th><th>start</th><th>end</th></tr>\n";
    for (const auto& [id, event] : list) {
      html += "<tr><td>" + htmlEscape(id) + "</td><td>" + htmlEscape(member(event, "subject")) +
              "</td><td>" + htmlEscape(when(event, "start")) + "</td><td>" +
              htmlEscape(when(event, "end")) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  if (!any) html += "<p>No events.</p>\n";
  html += "<h3>Mails sent</h3>\n";
  if (sent_.empty()) {
    html += "<p>No mails.</p>\n";
  } else {
    html += "<table>\n<tr><th>file</th><th>from</th><th>to</th><th>subject</th></tr>\n";
    for (const auto& m : sent_) {
      html += "<tr><td>" + htmlEscape(m.file) + "</td><td>" + htmlEscape(m.from) + "</td><td>" +
              htmlEscape(m.to) + "</td><td>" + htmlEscape(m.subject) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  html += "</section>\n";
}

}  // namespace ov::sandbox::microsoft::detail

namespace ov::sandbox::microsoft {

std::unique_ptr<Service> makeMicrosoftService(const ServiceSetup& setup) {
  return std::make_unique<detail::MicrosoftService>(setup);
}

}  // namespace ov::sandbox::microsoft
