#include "sandbox/microsoft/microsoft_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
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
#include "sandbox/microsoft/graph_batch.h"
#include "sandbox/microsoft/graph_mime.h"

namespace ov::sandbox::microsoft {
namespace {

constexpr std::string_view kGraphType =
    "application/json;odata.metadata=minimal;odata.streaming=true;IEEE754Compatible=false;"
    "charset=utf-8";
constexpr std::string_view kLoginType = "application/json; charset=utf-8";
constexpr std::string_view kGraphRoot = "https://graph.microsoft.com/v1.0";
constexpr std::string_view kUploadPath = "/_sandbox/upload/";
constexpr std::string_view kDefaultScope = "https://graph.microsoft.com/.default";
constexpr std::string_view kGraphAppScope = "00000003-0000-0000-c000-000000000000/.default";

constexpr std::int64_t kTokenLifetime = 3600;
constexpr std::int64_t kUploadLifetime = 3600;
constexpr std::uint64_t kMaxUploadBytes = 150ull * 1024 * 1024;
constexpr std::size_t kMaxFormBytes = 64 * 1024;
// Issued tokens beyond this make room by dropping the expired ones.
constexpr std::size_t kTokenSweep = 4096;

// Graph's messages, each defined once.
constexpr std::string_view kNotFound = "The specified object was not found in the store.";
constexpr std::string_view kNoToken = "Access token is empty.";
constexpr std::string_view kBadToken = "Access token validation failure. Invalid audience.";
constexpr std::string_view kExpiredToken = "Lifetime validation failed, the token is expired.";
constexpr std::string_view kEmptyPayload = "Empty Payload. JSON content expected.";
constexpr std::string_view kBadPayload =
    "Unable to read JSON request payload. Please ensure Content-Type header is set and payload "
    "is of valid JSON format.";
constexpr std::string_view kBadMethod =
    "Specified HTTP method is not allowed for the request target.";
constexpr std::string_view kMeApp = "/me request is only valid with delegated authentication flow.";
constexpr std::string_view kChangeKeyMismatch =
    "The send or update operation could not be performed because the change key passed in the "
    "request does not match the current change key for the item.";
constexpr std::string_view kUploadAuthorization =
    "An upload URL carries its own authorization; the request must not carry an Authorization "
    "header.";
constexpr std::string_view kUploadKey = "The upload URL's authtoken is missing or not valid.";
constexpr std::string_view kBadContentRange = "The Content-Range header is missing or malformed.";
constexpr std::string_view kRangeLength =
    "The Content-Range header length does not match the provided number of bytes.";
constexpr std::string_view kRangeTotal =
    "The Content-Range total does not match the size of the upload session.";
constexpr std::string_view kStoreFailed = "The item could not be stored.";
constexpr std::string_view kRandomFailed = "No random bytes were available.";

// Members Graph sets itself: a client's value for them is not taken.
constexpr std::string_view kServerMembers[] = {
    "@odata.context", "@odata.etag", "changeKey", "createdDateTime",
    "iCalUId",        "id",          "webLink",   "lastModifiedDateTime",
};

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
    {429, "TooManyRequests", "Too many requests"},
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

std::string toHex(std::string_view bytes, bool upper = false) {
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
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// "bytes <first>-<last>/<total>" with decimal numbers only.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<ContentRange> parseContentRange(std::string_view s) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text::startsWithFoldAscii(s, kUnit)) return std::nullopt;
  s.remove_prefix(kUnit.size());
  const auto dash = s.find('-');
  const auto slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = decimal(s.substr(0, dash));
  auto last = decimal(s.substr(dash + 1, slash - dash - 1));
  auto total = decimal(s.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

struct Client {
  std::string tenant;  // lower case
  std::string clientId;
  crypto::Sha256 secretHash{};
};

struct Draft {
  std::string user;  // as the path gave it, for From
  json::Object message;
  std::vector<MailFile> files;  // added one by one after creation
  struct Uploaded {
    MailFile file;  // bytes empty: they stay in `path` until the mail is sent
    std::string path;
  };
  std::vector<Uploaded> uploaded;
  std::string changeKey;
  std::int64_t created = 0;
};

struct Upload {
  std::string userKey;
  std::string messageId;
  MailFile file;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::int64_t expires = 0;
  std::string path;          // below the state folder
  crypto::Sha256 keyHash{};  // of the uploadUrl's authtoken
};

struct SentMail {
  std::string file, from, to, subject;
};

enum class BatchOrder { Request, Reverse, Shuffle };

class MicrosoftService final : public Service {
 public:
  explicit MicrosoftService(const ServiceSetup& setup);

  std::string_view name() const override { return "microsoft"; }
  std::vector<std::string> hosts() const override {
    return {std::string(kLoginHost), std::string(kGraphHost)};
  }
  Response handle(const Request& request) override;
  Response fault(int status) const override;
  Response faultFor(std::string_view host, int status) const override;
  void writeStatus(std::string& html) const override;

 private:
  using Segments = std::vector<std::string>;
  using EventMap = std::map<std::string, json::Object>;  // by id

  std::int64_t now() const { return now_ ? now_() : static_cast<std::int64_t>(std::time(nullptr)); }

  void readConfig(const json::Value* config);
  void loadState();

  // Identity platform.
  Response token(const Request& request);
  Response loginError(int status, std::string_view error, int code, std::string description) const;

  // Graph.
  Response graphError(int status, std::string_view code, std::string_view message) const;
  Response graphJson(int status, const json::Value& body) const;
  std::optional<Response> authorize(const Request& request) const;
  Response graph(const Request& request);
  Response route(const std::string& method, const Segments& segments, std::string_view query,
                 const Headers& headers, const std::string& body);
  Response batch(const Request& request);
  Response upload(const Request& request, const std::string& sessionId);

  Response events(const std::string& method, const std::string& user, const Segments& rest,
                  std::string_view query, const Headers& headers, const std::string& body);
  Response createEvent(const std::string& user, const std::string& body);
  Response getEvent(const json::Object& event, std::string_view query) const;
  Response patchEvent(const std::string& user, json::Object& event, const Headers& headers,
                      const std::string& body);
  Response deleteEvent(const std::string& user, const std::string& id, const Headers& headers);

  Response mail(const std::string& method, const std::string& user, const Segments& rest,
                const std::string& body);
  Response sendMail(const std::string& user, const std::string& body);
  Response createDraft(const std::string& user, const std::string& body);
  Response addAttachment(const std::string& user, const std::string& id, const std::string& body);
  Response createUploadSession(const std::string& user, const std::string& id,
                               const std::string& body);
  Response sendDraft(const std::string& user, const std::string& id);
  Response deleteDraft(const std::string& id);
  json::Object draftResource(const std::string& user, const std::string& id,
                             const Draft& draft) const;
  void dropUploads(const std::string& messageId);
  // Writes the mail and records it; the error text is for the 500 answer only.
  Result<void> deliver(const json::Object& message, const std::string& user,
                       const std::vector<MailFile>& extra);

  std::optional<json::Object> objectBody(const std::string& body, Response& refusal) const;
  bool storeEvent(const std::string& userKey, const json::Object& event);
  std::optional<std::string> newId(std::size_t bytes, std::string_view prefix) const;
  std::optional<std::string> newChangeKey() const;

  StateDir* state_;
  std::function<std::int64_t()> now_;
  std::vector<Client> clients_;
  std::vector<std::string> configTokens_;
  BatchOrder batchOrder_ = BatchOrder::Request;

  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> tokens_;  // issued token -> expiry
  std::map<std::string, EventMap> events_;      // by lower-case user
  std::map<std::string, Draft> drafts_;         // by id
  std::map<std::string, Upload> uploads_;       // by session id
  std::vector<SentMail> sent_;
  unsigned long nextMail_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Setup

MicrosoftService::MicrosoftService(const ServiceSetup& setup)
    : state_(setup.state), now_(setup.now) {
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
      client.clientId = member("clientId");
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

Response MicrosoftService::loginError(int status, std::string_view error, int code,
                                      std::string description) const {
  const std::string trace = uuid();
  const std::string correlation = uuid();
  const std::string stamp = loginTimestamp(now());
  const std::string full = "AADSTS" + std::to_string(code) + ": " + description +
                           " Trace ID: " + trace + " Correlation ID: " + correlation +
                           " Timestamp: " + stamp;
  std::string body =
      "{\"error\":" + jsonString(error) + ",\"error_description\":" + jsonString(full) +
      ",\"error_codes\":[" + std::to_string(code) + "],\"timestamp\":" + jsonString(stamp) +
      ",\"trace_id\":" + jsonString(trace) + ",\"correlation_id\":" + jsonString(correlation) +
      ",\"error_uri\":" +
      jsonString("https://login.microsoftonline.com/error?code=" + std::to_string(code)) + "}";
  Response r = Response::text(status, std::move(body), std::string(kLoginType));
  r.headers.emplace_back("Cache-Control", "no-store, no-cache");
  r.headers.emplace_back("Pragma", "no-cache");
  return r;
}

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
// The token endpoint

Response MicrosoftService::token(const Request& request) {
  auto segments = pathSegments(request.path);
  if (!segments || segments->size() != 4 || (*segments)[1] != "oauth2" ||
      (*segments)[2] != "v2.0" || (*segments)[3] != "token") {
    return loginError(404, "invalid_request", 90011,
                      "The request path is not an endpoint of the identity platform.");
  }
  if (request.method != "POST") {
    return loginError(405, "invalid_request", 900561,
                      "The endpoint only accepts POST requests. Received a " +
                          std::string(request.method == "GET" ? "GET" : "different") + " request.");
  }
  const std::string& tenant = (*segments)[0];
  const bool tenantOk = !tenant.empty() && tenant.size() <= 256 &&
                        std::all_of(tenant.begin(), tenant.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.';
                        });
  if (!tenantOk) {
    return loginError(400, "invalid_request", 900023,
                      "Specified tenant identifier is neither a valid DNS name, nor a valid "
                      "external domain.");
  }
  if (request.body.size() > kMaxFormBytes) {
    return loginError(400, "invalid_request", 90023, "The request body is too large.");
  }
  auto pairs = formPairs(request.body, true);
  if (!pairs) return loginError(400, "invalid_request", 90023, "The request body is malformed.");
  std::map<std::string, std::string> form;
  for (auto& [name, value] : *pairs) {
    if (!form.emplace(name, value).second) {
      return loginError(400, "invalid_request", 90023,
                        "A parameter is given more than once in the request body.");
    }
  }
  const auto field = [&](const char* name) -> std::string {
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const auto missing = [&](std::string_view name) {
    return loginError(
        400, "invalid_request", 900144,
        "The request body must contain the following parameter: '" + std::string(name) + "'.");
  };
  const std::string grant = field("grant_type");
  if (grant.empty()) return missing("grant_type");
  const std::string clientId = field("client_id");
  if (clientId.empty()) return missing("client_id");
  if (grant != "client_credentials") {
    return loginError(400, "unsupported_grant_type", 70003,
                      "The app requested an unsupported grant type.");
  }
  const std::string scope = field("scope");
  if (scope.empty()) return missing("scope");
  if (scope != kDefaultScope && scope != kGraphAppScope) {
    if (scope.size() < 9 || scope.compare(scope.size() - 9, 9, "/.default") != 0) {
      return loginError(400, "invalid_scope", 1002012,
                        "The provided value for scope is not valid. Client credential flows "
                        "must have a scope value with /.default suffixed to the resource "
                        "identifier (application ID URI).");
    }
    return loginError(400, "invalid_resource", 500011,
                      "The resource principal named in the scope was not found in the tenant. "
                      "This sandbox issues tokens for Microsoft Graph only.");
  }
  const std::string secret = field("client_secret");
  if (secret.empty()) {
    return loginError(401, "invalid_client", 7000218,
                      "The request body must contain the following parameter: "
                      "'client_assertion' or 'client_secret'.");
  }
  const std::string tenantKey = lowerAscii(tenant);
  for (const auto& client : clients_) {
    if (client.tenant != tenantKey || client.clientId != clientId) continue;
    auto hash = crypto::sha256OfParts({secret});
    if (!hash || CRYPTO_memcmp(hash->data(), client.secretHash.data(), hash->size()) != 0) {
      return loginError(401, "invalid_client", 7000215,
                        "Invalid client secret provided. Ensure the secret being sent in the "
                        "request is the client secret value, not the client secret ID, for a "
                        "secret added to app '" +
                            clientId + "'.");
    }
  }

  auto random = crypto::secureRandomBytes(32);
  if (!random) return loginError(500, "temporarily_unavailable", 90033, std::string(kRandomFailed));
  const std::string issued = crypto::base64UrlEncodeUnpadded(*random);
  const std::int64_t at = now();
  if (tokens_.size() >= kTokenSweep) {
    std::erase_if(tokens_, [at](const auto& t) { return t.second <= at; });
  }
  tokens_[issued] = at + kTokenLifetime;
  Response r = Response::text(200,
                              "{\"token_type\":\"Bearer\",\"expires_in\":3599,"
                              "\"ext_expires_in\":3599,\"access_token\":\"" +
                                  issued + "\"}",
                              std::string(kLoginType));
  r.headers.emplace_back("Cache-Control", "no-store, no-cache");
  r.headers.emplace_back("Pragma", "no-cache");
  return r;
}

// ---------------------------------------------------------------------------------------------
// Graph

std::optional<Response> MicrosoftService::authorize(const Request& request) const {
  const auto refuse = [&](std::string_view message) {
    Response r = graphError(401, "InvalidAuthenticationToken", message);
    r.headers.emplace_back("WWW-Authenticate",
                           "Bearer realm=\"\", authorization_uri=\"https://login.microsoftonline."
                           "com/common/oauth2/authorize\", client_id=\"00000003-0000-0000-c000-"
                           "000000000000\"");
    return r;
  };
  std::string_view value = request.header("Authorization");
  if (!text::startsWithFoldAscii(value, "Bearer ")) return refuse(kNoToken);
  value.remove_prefix(7);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return refuse(kNoToken);
  for (const auto& t : configTokens_) {
    if (t.size() == value.size() && CRYPTO_memcmp(t.data(), value.data(), t.size()) == 0) {
      return std::nullopt;
    }
  }
  const auto it = tokens_.find(std::string(value));
  if (it == tokens_.end()) return refuse(kBadToken);
  if (it->second <= now()) return refuse(kExpiredToken);
  return std::nullopt;
}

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
// Events

// A member of a posted event that Graph would not read as its type: the refusal's message.
std::optional<std::string> eventTypeError(const json::Object& event) {
  for (const auto& [name, value] : event) {
    if (value.isNull()) continue;
    bool ok = true;
    if (name == "subject" || name == "showAs" || name == "sensitivity" || name == "importance") {
      ok = value.isString();
    } else if (name == "start" || name == "end") {
      const json::Value* when = value.isObject() ? value.find("dateTime") : nullptr;
      ok = when != nullptr && when->isString();
    } else if (name == "body" || name == "location") {
      ok = value.isObject();
    } else if (name == "attendees") {
      ok = value.isArray();
    } else if (name == "isAllDay" || name == "isReminderOn") {
      ok = value.isBool();
    }
    if (!ok) {
      return "Cannot read the value of property '" + name +
             "' as its type in the request "
             "payload.";
    }
  }
  return std::nullopt;
}

bool MicrosoftService::storeEvent(const std::string& userKey, const json::Object& event) {
  const auto id = event.find("id");
  const std::string file = "microsoft/users/" + safeName(userKey) + "/events/" +
                           safeName(id->second.asString()) + ".json";
  return static_cast<bool>(state_->writeFile(file, jsonText(json::Value(event))));
}

Response MicrosoftService::events(const std::string& method, const std::string& user,
                                  const Segments& rest, std::string_view query,
                                  const Headers& headers, const std::string& body) {
  const std::string userKey = lowerAscii(user);
  if (rest.size() == 1) {
    if (method == "POST") return createEvent(user, body);
    if (method == "GET") {
      json::Array list;
      if (const auto it = events_.find(userKey); it != events_.end()) {
        for (const auto& [id, event] : it->second) list.emplace_back(event);
      }
      return graphJson(
          200, json::Object{{"@odata.context", std::string(kGraphRoot) + "/$metadata#users(" +
                                                   odataKey(user) + ")/events"},
                            {"value", std::move(list)}});
    }
    return graphError(405, "BadRequest", kBadMethod);
  }
  if (rest.size() != 2) {
    return graphError(404, "ResourceNotFound",
                      "Resource not found for the segment '" + rest[2] + "'.");
  }
  const std::string& id = rest[1];
  auto userIt = events_.find(userKey);
  if (userIt == events_.end() || userIt->second.count(id) == 0) {
    if (method != "GET" && method != "PATCH" && method != "DELETE") {
      return graphError(405, "BadRequest", kBadMethod);
    }
    return graphError(404, "ErrorItemNotFound", kNotFound);
  }
  json::Object& event = userIt->second[id];
  if (method == "GET") return getEvent(event, query);
  if (method == "PATCH") return patchEvent(user, event, headers, body);
  if (method == "DELETE") return deleteEvent(user, id, headers);
  return graphError(405, "BadRequest", kBadMethod);
}

Response MicrosoftService::createEvent(const std::string& user, const std::string& body) {
  Response refusal;
  auto posted = objectBody(body, refusal);
  if (!posted) return refusal;
  if (auto error = eventTypeError(*posted)) return graphError(400, "RequestBodyRead", *error);
  auto id = newId(35, "AAMkA");
  auto changeKey = newChangeKey();
  auto uid = crypto::secureRandomBytes(16);
  if (!id || !changeKey || !uid) return graphError(500, "InternalServerError", kRandomFailed);

  json::Object event = std::move(*posted);
  for (const auto name : kServerMembers) event.erase(name);
  const std::string stamp = isoTime(now());
  const json::Object defaults{
      {"isAllDay", false},
      {"isCancelled", false},
      {"isOrganizer", true},
      {"isReminderOn", true},
      {"reminderMinutesBeforeStart", 15},
      {"importance", "normal"},
      {"sensitivity", "normal"},
      {"showAs", "busy"},
      {"type", "singleInstance"},
      {"attendees", json::Array{}},
      {"organizer",
       json::Object{{"emailAddress", json::Object{{"address", user}, {"name", user}}}}},
  };
  event.insert(defaults.begin(), defaults.end());
  event["id"] = *id;
  event["@odata.context"] =
      std::string(kGraphRoot) + "/$metadata#users(" + odataKey(user) + ")/events/$entity";
  event["changeKey"] = *changeKey;
  event["@odata.etag"] = "W/\"" + *changeKey + "\"";
  event["createdDateTime"] = stamp;
  event["lastModifiedDateTime"] = stamp;
  event["iCalUId"] = "040000008200E00074C5B7101A82E00800000000" + toHex(*uid, true);
  event["webLink"] = "https://outlook.office365.com/owa/?itemid=" + percentEncode(*id, "-_.~@") +
                     "&exvsurl=1&path=/calendar/item";
  const std::string userKey = lowerAscii(user);
  if (!storeEvent(userKey, event)) return graphError(500, "InternalServerError", kStoreFailed);
  events_[userKey][*id] = event;
  Response r = graphJson(201, json::Value(event));
  r.headers.emplace_back("ETag", "W/\"" + *changeKey + "\"");
  return r;
}

Response MicrosoftService::getEvent(const json::Object& event, std::string_view query) const {
  auto pairs = formPairs(query, false);
  if (!pairs) return graphError(400, "BadRequest", "The query specified in the URI is not valid.");
  for (const auto& [name, value] : *pairs) {
    if (name != "$select" && name != "select") continue;
    // The members asked for, with the ones Graph always gives.
    json::Object picked;
    for (const auto key : {"@odata.context", "@odata.etag", "id"}) {
      if (const auto it = event.find(key); it != event.end()) picked.emplace(it->first, it->second);
    }
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string wanted(list.substr(0, comma));
      for (const auto& [member, v] : event) {
        if (text::equalFoldAscii(member, wanted)) picked.emplace(member, v);
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return graphJson(200, json::Value(std::move(picked)));
  }
  return graphJson(200, json::Value(event));
}

// An If-Match that names another version than the stored one: the 412 to answer.
std::optional<std::string_view> ifMatchConflict(const Headers& headers, const json::Object& event) {
  const std::string_view given = headerValue(headers, "If-Match");
  if (given.empty() || given == "*") return std::nullopt;
  const auto etag = event.find("@odata.etag");
  if (etag != event.end() && etag->second.isString() && etag->second.asString() == given) {
    return std::nullopt;
  }
  return kChangeKeyMismatch;
}

Response MicrosoftService::patchEvent(const std::string& user, json::Object& event,
                                      const Headers& headers, const std::string& body) {
  Response refusal;
  auto patch = objectBody(body, refusal);
  if (!patch) return refusal;
  if (auto error = eventTypeError(*patch)) return graphError(400, "RequestBodyRead", *error);
  if (auto conflict = ifMatchConflict(headers, event)) {
    return graphError(412, "ErrorIrresolvableConflict", *conflict);
  }
  auto changeKey = newChangeKey();
  if (!changeKey) return graphError(500, "InternalServerError", kRandomFailed);
  json::Object updated = event;
  for (auto& [name, value] : *patch) {
    if (std::find(std::begin(kServerMembers), std::end(kServerMembers), name) !=
        std::end(kServerMembers)) {
      continue;
    }
    updated.insert_or_assign(name, std::move(value));
  }
  updated["changeKey"] = *changeKey;
  updated["@odata.etag"] = "W/\"" + *changeKey + "\"";
  updated["lastModifiedDateTime"] = isoTime(now());
  if (!storeEvent(lowerAscii(user), updated)) {
    return graphError(500, "InternalServerError", kStoreFailed);
  }
  event = std::move(updated);
  Response r = graphJson(200, json::Value(event));
  r.headers.emplace_back("ETag", "W/\"" + *changeKey + "\"");
  return r;
}

Response MicrosoftService::deleteEvent(const std::string& user, const std::string& id,
                                       const Headers& headers) {
  const std::string userKey = lowerAscii(user);
  auto& list = events_[userKey];
  if (auto conflict = ifMatchConflict(headers, list[id])) {
    return graphError(412, "ErrorIrresolvableConflict", *conflict);
  }
  auto removed = state_->removeFile("microsoft/users/" + safeName(userKey) + "/events/" +
                                    safeName(id) + ".json");
  if (!removed) return graphError(500, "InternalServerError", kStoreFailed);
  list.erase(id);
  Response r;
  r.status = 204;
  r.headers.emplace_back("request-id", uuid());
  return r;
}

// ---------------------------------------------------------------------------------------------
// $batch

Response MicrosoftService::batch(const Request& request) {
  BatchRead read = readBatchRequest(request.body);
  if (read.refusal) {
    return graphError(read.refusal->status, read.refusal->code, read.refusal->message);
  }
  struct Answer {
    const BatchCall* call;
    Response response;
  };
  std::vector<Answer> answers;
  answers.reserve(read.calls.size());
  for (const auto& call : read.calls) {
    Response response;
    const auto q = call.url.find('?');
    const std::string path = "/v1.0" + call.url.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : call.url.substr(q + 1);
    auto segments = pathSegments(path);
    std::string body;
    if (call.body) {
      // A JSON call carries its body as a value; any other as the text of a string.
      body = call.body->isString() &&
                     !text::startsWithFoldAscii(headerValue(call.headers, "Content-Type"),
                                                "application/json")
                 ? call.body->asString()
                 : jsonText(*call.body);
    }
    if (!segments) {
      response = graphError(400, "BadRequest", "The request URL is malformed.");
    } else if (segments->size() >= 2 && (*segments)[1] == "$batch") {
      response = graphError(400, "BadRequest", "A batch request cannot contain another batch.");
    } else {
      response = route(call.method, *segments, query, call.headers, body);
    }
    answers.push_back({&call, std::move(response)});
  }
  if (batchOrder_ == BatchOrder::Reverse) {
    std::reverse(answers.begin(), answers.end());
  } else if (batchOrder_ == BatchOrder::Shuffle) {
    auto random = crypto::secureRandomBytes(answers.size() * 4);
    for (std::size_t i = answers.size(); random && i > 1; --i) {
      const auto* b = reinterpret_cast<const unsigned char*>(random->data()) + (i - 1) * 4;
      const std::uint32_t r = static_cast<std::uint32_t>(b[0]) << 24 |
                              static_cast<std::uint32_t>(b[1]) << 16 |
                              static_cast<std::uint32_t>(b[2]) << 8 | b[3];
      std::swap(answers[i - 1], answers[r % i]);
    }
  }
  // Written by hand to keep Graph's member order: id, status, headers, body.
  std::string out = "{\"responses\":[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Response& r = answers[i].response;
    if (i > 0) out.push_back(',');
    out += "{\"id\":" + jsonString(answers[i].call->id) +
           ",\"status\":" + std::to_string(r.status) + ",\"headers\":{";
    bool first = true;
    for (const auto& [name, value] : r.headers) {
      if (!first) out.push_back(',');
      first = false;
      out += jsonString(name) + ":" + jsonString(value);
    }
    out.push_back('}');
    if (!r.body.empty()) {
      auto parsed = json::parse(r.body);
      out += ",\"body\":" + (parsed ? jsonText(*parsed) : jsonString(r.body));
    }
    out.push_back('}');
  }
  out += "]}";
  Response r = Response::text(200, std::move(out), std::string(kGraphType));
  r.headers.emplace_back("request-id", uuid());
  return r;
}

// ---------------------------------------------------------------------------------------------
// Mail

Response MicrosoftService::mail(const std::string& method, const std::string& user,
                                const Segments& rest, const std::string& body) {
  if (rest[0] == "sendMail") {
    if (rest.size() != 1) return graphError(404, "ResourceNotFound", "Resource not found.");
    if (method != "POST") return graphError(405, "BadRequest", kBadMethod);
    return sendMail(user, body);
  }
  if (rest.size() == 1) {
    if (method != "POST") return graphError(405, "BadRequest", kBadMethod);
    return createDraft(user, body);
  }
  const std::string& id = rest[1];
  const auto draft = drafts_.find(id);
  // A draft belongs to the mailbox it was made in.
  const bool mine = draft != drafts_.end() && lowerAscii(draft->second.user) == lowerAscii(user);
  if (rest.size() == 2) {
    if (method != "GET" && method != "DELETE") return graphError(405, "BadRequest", kBadMethod);
    if (!mine) return graphError(404, "ErrorItemNotFound", kNotFound);
    if (method == "GET") return graphJson(200, json::Value(draftResource(user, id, draft->second)));
    return deleteDraft(id);
  }
  const bool send = rest.size() == 3 && rest[2] == "send";
  const bool attach = rest.size() == 3 && rest[2] == "attachments";
  const bool session =
      rest.size() == 4 && rest[2] == "attachments" && rest[3] == "createUploadSession";
  if (!send && !attach && !session) {
    return graphError(404, "ResourceNotFound",
                      "Resource not found for the segment '" + rest.back() + "'.");
  }
  if (method != "POST") return graphError(405, "BadRequest", kBadMethod);
  if (!mine) return graphError(404, "ErrorItemNotFound", kNotFound);
  if (send) return sendDraft(user, id);
  if (attach) return addAttachment(user, id, body);
  return createUploadSession(user, id, body);
}

// The attachments a message carries checked before it is kept or sent.
std::optional<std::string> attachmentError(const json::Object& message) {
  const auto it = message.find("attachments");
  if (it == message.end() || it->second.isNull()) return std::nullopt;
  if (!it->second.isArray()) return std::string("Property 'attachments' must be an array.");
  for (const auto& entry : it->second.asArray()) {
    if (auto file = readFileAttachment(entry); !file) return file.error().text;
  }
  return std::nullopt;
}

Response MicrosoftService::sendMail(const std::string& user, const std::string& body) {
  Response refusal;
  auto request = objectBody(body, refusal);
  if (!request) return refusal;
  const auto message = request->find("message");
  if (message == request->end() || !message->second.isObject()) {
    return graphError(400, "ErrorInvalidParameter",
                      "The value of the parameter 'Message' is empty or not valid.");
  }
  const json::Object& m = message->second.asObject();
  if (auto error = attachmentError(m)) return graphError(400, "RequestBodyRead", *error);
  if (auto ok = checkRecipients(m); !ok) {
    return graphError(400, "ErrorInvalidRecipients", ok.error().text);
  }
  if (auto delivered = deliver(m, user, {}); !delivered) {
    return graphError(500, "InternalServerError", kStoreFailed);
  }
  Response r;
  r.status = 202;
  r.headers.emplace_back("request-id", uuid());
  return r;
}

Result<void> MicrosoftService::deliver(const json::Object& message, const std::string& user,
                                       const std::vector<MailFile>& extra) {
  auto random = crypto::secureRandomBytes(16);
  if (!random) return tl::unexpected(random.error());
  MailSummary summary;
  auto mime =
      composeMime(message, user, extra, now(), toHex(*random) + "@graph.microsoft.com", summary);
  if (!mime) return tl::unexpected(mime.error());
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "graph-%06lu.eml", nextMail_);
  const std::string file = name.data();
  if (auto written = state_->writeFile("mail/" + file, *mime); !written) return written;
  ++nextMail_;
  const json::Object line{
      {"file", file}, {"from", summary.from}, {"to", summary.to}, {"subject", summary.subject}};
  (void)state_->appendLine("microsoft/mails.jsonl", jsonText(json::Value(line)));
  sent_.push_back({file, summary.from, summary.to, summary.subject});
  return {};
}

json::Object MicrosoftService::draftResource(const std::string& user, const std::string& id,
                                             const Draft& draft) const {
  json::Object resource;
  for (const auto& [name, value] : draft.message) {
    if (name != "attachments") resource.emplace(name, value);
  }
  const auto inlined = draft.message.find("attachments");
  const bool hasAttachments = !draft.files.empty() || !draft.uploaded.empty() ||
                              (inlined != draft.message.end() && inlined->second.isArray() &&
                               !inlined->second.asArray().empty());
  resource["id"] = id;
  resource["@odata.context"] =
      std::string(kGraphRoot) + "/$metadata#users(" + odataKey(user) + ")/messages/$entity";
  resource["@odata.etag"] = "W/\"" + draft.changeKey + "\"";
  resource["changeKey"] = draft.changeKey;
  resource["createdDateTime"] = isoTime(draft.created);
  resource["lastModifiedDateTime"] = isoTime(now());
  resource["isDraft"] = true;
  resource["hasAttachments"] = hasAttachments;
  return resource;
}

Response MicrosoftService::createDraft(const std::string& user, const std::string& body) {
  Response refusal;
  auto message = objectBody(body, refusal);
  if (!message) return refusal;
  if (auto error = attachmentError(*message)) return graphError(400, "RequestBodyRead", *error);
  auto id = newId(35, "AAMkAGI");
  auto changeKey = newChangeKey();
  if (!id || !changeKey) return graphError(500, "InternalServerError", kRandomFailed);
  for (const auto name : kServerMembers) message->erase(name);
  Draft draft;
  draft.user = user;
  draft.message = std::move(*message);
  draft.changeKey = *changeKey;
  draft.created = now();
  auto& kept = drafts_[*id] = std::move(draft);
  return graphJson(201, json::Value(draftResource(user, *id, kept)));
}

Response MicrosoftService::addAttachment(const std::string& user, const std::string& id,
                                         const std::string& body) {
  Response refusal;
  auto posted = objectBody(body, refusal);
  if (!posted) return refusal;
  auto file = readFileAttachment(json::Value(*posted));
  if (!file) return graphError(400, "RequestBodyRead", file.error().text);
  auto attachmentId = newId(24, "AAMkAGIAttach");
  if (!attachmentId) return graphError(500, "InternalServerError", kRandomFailed);
  json::Object answer{
      {"@odata.context", std::string(kGraphRoot) + "/$metadata#users(" + odataKey(user) +
                             ")/messages(" + odataKey(id) + ")/attachments/$entity"},
      {"@odata.type", std::string(kFileAttachmentType)},
      {"id", *attachmentId},
      {"name", file->name},
      {"contentType", file->contentType.empty() ? "application/octet-stream" : file->contentType},
      {"size", static_cast<double>(file->bytes.size())},
      {"isInline", file->isInline},
      {"lastModifiedDateTime", isoTime(now())},
  };
  drafts_[id].files.push_back(std::move(*file));
  return graphJson(201, json::Value(std::move(answer)));
}

Response MicrosoftService::createUploadSession(const std::string& user, const std::string& id,
                                               const std::string& body) {
  Response refusal;
  auto posted = objectBody(body, refusal);
  if (!posted) return refusal;
  const auto item = posted->find("AttachmentItem");
  const auto invalid = [&](std::string_view message) {
    return graphError(400, "ErrorInvalidRequest", message);
  };
  if (item == posted->end() || !item->second.isObject()) {
    return invalid("The AttachmentItem parameter is required.");
  }
  const json::Value& a = item->second;
  const json::Value* type = a.find("attachmentType");
  if (type == nullptr || !type->isString() || !text::equalFoldAscii(type->asString(), "file")) {
    return invalid("AttachmentItem.attachmentType must be 'file'.");
  }
  const json::Value* name = a.find("name");
  if (name == nullptr || !name->isString() || name->asString().empty()) {
    return invalid("AttachmentItem.name is required.");
  }
  const json::Value* size = a.find("size");
  if (size == nullptr || !size->isNumber() || size->asNumber() < 1 ||
      size->asNumber() != std::floor(size->asNumber())) {
    return invalid("AttachmentItem.size must be a positive whole number of bytes.");
  }
  // Compared as read, before any conversion: a huge number must not wrap into a small one.
  if (size->asNumber() > static_cast<double>(kMaxUploadBytes)) {
    return graphError(400, "ErrorAttachmentSizeLimitExceeded",
                      "The attachment is larger than the limit of 150 MB.");
  }
  const auto bytes = static_cast<std::uint64_t>(size->asNumber());
  // The session's name goes in the path, its key in the query as Outlook's "authtoken": a
  // request log that keeps paths then keeps no key.
  auto name16 = crypto::secureRandomBytes(16);
  auto key = crypto::secureRandomBytes(32);
  if (!name16 || !key) return graphError(500, "InternalServerError", kRandomFailed);
  const std::string sessionId = toHex(*name16);
  const std::string authtoken = crypto::base64UrlEncodeUnpadded(*key);
  Upload up;
  auto keyHash = crypto::sha256OfParts({authtoken});
  if (!keyHash) return graphError(500, "InternalServerError", kRandomFailed);
  up.keyHash = *keyHash;
  up.userKey = lowerAscii(user);
  up.messageId = id;
  up.file.name = name->asString();
  if (const json::Value* ct = a.find("contentType"); ct && ct->isString()) {
    up.file.contentType = ct->asString();
  }
  if (const json::Value* isInline = a.find("isInline"); isInline && isInline->isBool()) {
    up.file.isInline = isInline->asBool();
  }
  if (const json::Value* cid = a.find("contentId"); cid && cid->isString()) {
    up.file.contentId = cid->asString();
  }
  up.size = bytes;
  up.expires = now() + kUploadLifetime;
  up.path = "microsoft/uploads/" + sessionId + ".part";
  if (!state_->writeFile(up.path, "")) return graphError(500, "InternalServerError", kStoreFailed);
  const std::string expires = isoTime(up.expires);
  uploads_[sessionId] = std::move(up);
  return graphJson(
      201,
      json::Object{
          {"@odata.context", std::string(kGraphRoot) + "/$metadata#microsoft.graph.uploadSession"},
          {"uploadUrl", "https://" + std::string(kGraphHost) + std::string(kUploadPath) +
                            sessionId + "?authtoken=" + authtoken},
          {"expirationDateTime", expires},
          {"nextExpectedRanges", json::Array{"0-"}}});
}

Response MicrosoftService::upload(const Request& request, const std::string& sessionId) {
  auto it = uploads_.find(sessionId);
  if (it != uploads_.end() && it->second.expires <= now()) {
    std::error_code ec;
    std::filesystem::remove(state_->path(it->second.path), ec);
    uploads_.erase(it);
    it = uploads_.end();
  }
  if (it == uploads_.end()) return graphError(404, "ErrorItemNotFound", kNotFound);
  if (hasHeader(request.headers, "Authorization")) {
    return graphError(401, "InvalidAuthenticationToken", kUploadAuthorization);
  }
  Upload& up = it->second;
  std::string given;
  if (auto pairs = formPairs(request.query, false)) {
    for (const auto& [name, value] : *pairs) {
      if (name == "authtoken") given = value;
    }
  }
  auto givenHash = crypto::sha256OfParts({given});
  if (given.empty() || !givenHash ||
      CRYPTO_memcmp(givenHash->data(), up.keyHash.data(), up.keyHash.size()) != 0) {
    return graphError(401, "InvalidAuthenticationToken", kUploadKey);
  }
  if (request.method == "DELETE") {
    std::error_code ec;
    std::filesystem::remove(state_->path(up.path), ec);
    uploads_.erase(it);
    Response r;
    r.status = 204;
    return r;
  }
  if (request.method != "PUT") return graphError(405, "BadRequest", kBadMethod);
  const auto range = parseContentRange(request.header("Content-Range"));
  if (!range || range->last < range->first) {
    return graphError(400, "InvalidContentRange", kBadContentRange);
  }
  if (range->total != up.size || range->last >= up.size) {
    return graphError(400, "InvalidContentRange", kRangeTotal);
  }
  if (range->first != up.received) {
    Response r = graphError(416, "InvalidRange",
                            "The uploaded fragment does not start where the next expected range "
                            "does: " +
                                std::to_string(up.received) + "-");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(up.size));
    return r;
  }
  if (request.body.size() != range->last - range->first + 1) {
    return graphError(400, "InvalidContentRange", kRangeLength);
  }
  {
    std::ofstream out(state_->path(up.path), std::ios::binary | std::ios::app);
    out.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
    out.close();
    if (!out) return graphError(500, "InternalServerError", kStoreFailed);
  }
  up.received = range->last + 1;
  if (up.received < up.size) {
    return graphJson(
        200, json::Object{{"expirationDateTime", isoTime(up.expires)},
                          {"nextExpectedRanges", json::Array{std::to_string(up.received) + "-"}}});
  }
  auto draft = drafts_.find(up.messageId);
  if (draft == drafts_.end()) return graphError(404, "ErrorItemNotFound", kNotFound);
  draft->second.uploaded.push_back({up.file, up.path});
  const std::string location = std::string(kGraphRoot) + "/users(" + odataKey(draft->second.user) +
                               ")/messages(" + odataKey(up.messageId) + ")/attachments(" +
                               odataKey(sessionId) + ")";
  uploads_.erase(it);
  Response r;
  r.status = 201;
  r.headers.emplace_back("Location", location);
  return r;
}

void MicrosoftService::dropUploads(const std::string& messageId) {
  std::error_code ec;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->second.messageId == messageId) {
      std::filesystem::remove(state_->path(it->second.path), ec);
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
  if (const auto draft = drafts_.find(messageId); draft != drafts_.end()) {
    for (const auto& u : draft->second.uploaded) std::filesystem::remove(state_->path(u.path), ec);
  }
}

Response MicrosoftService::sendDraft(const std::string& user, const std::string& id) {
  Draft& draft = drafts_[id];
  if (auto ok = checkRecipients(draft.message); !ok) {
    return graphError(400, "ErrorInvalidRecipients", ok.error().text);
  }
  std::vector<MailFile> files = draft.files;
  for (const auto& u : draft.uploaded) {
    auto bytes = state_->readFile(u.path);
    if (!bytes) return graphError(500, "InternalServerError", kStoreFailed);
    MailFile file = u.file;
    file.bytes = std::move(*bytes);
    files.push_back(std::move(file));
  }
  if (auto delivered = deliver(draft.message, user, files); !delivered) {
    return graphError(500, "InternalServerError", kStoreFailed);
  }
  dropUploads(id);
  drafts_.erase(id);
  Response r;
  r.status = 202;
  r.headers.emplace_back("request-id", uuid());
  return r;
}

Response MicrosoftService::deleteDraft(const std::string& id) {
  dropUploads(id);
  drafts_.erase(id);
  Response r;
  r.status = 204;
  r.headers.emplace_back("request-id", uuid());
  return r;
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

}  // namespace

Response loginFault(int status, std::int64_t now) {
  // The identity platform answers an overload or an outage with temporarily_unavailable.
  const bool busy = status == 429 || status >= 500;
  const std::string trace = uuid();
  const std::string stamp = loginTimestamp(now);
  const int code = busy ? 90033 : 90023;
  const std::string description =
      "AADSTS" + std::to_string(code) + ": " +
      (busy ? "A transient error has occurred. Please try again." : "Invalid request.") +
      " Trace ID: " + trace + " Correlation ID: " + trace + " Timestamp: " + stamp;
  std::string body =
      "{\"error\":" + jsonString(busy ? "temporarily_unavailable" : "invalid_request") +
      ",\"error_description\":" + jsonString(description) + ",\"error_codes\":[" +
      std::to_string(code) + "],\"timestamp\":" + jsonString(stamp) +
      ",\"trace_id\":" + jsonString(trace) + ",\"correlation_id\":" + jsonString(trace) + "}";
  return Response::text(status, std::move(body), std::string(kLoginType));
}

std::unique_ptr<Service> makeMicrosoftService(const ServiceSetup& setup) {
  return std::make_unique<MicrosoftService>(setup);
}

}  // namespace ov::sandbox::microsoft
