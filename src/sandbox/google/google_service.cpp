#include "sandbox/google/google_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/crypto/base64.h"
#include "platform/crypto/random.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/mime/word_decoder.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "platform/time/zone.h"
#include "sandbox/google/batch_request.h"
#include "sandbox/google/event_resource.h"
#include "sandbox/google/event_times.h"
#include "sandbox/google/google_errors.h"
#include "sandbox/google/jwt_grant.h"

namespace ov::sandbox {
namespace {

using namespace google;

constexpr std::string_view kTokenHost = "oauth2.googleapis.com";
constexpr std::string_view kApiHost = "www.googleapis.com";
constexpr std::string_view kGmailHost = "gmail.googleapis.com";

constexpr std::string_view kCalendarPrefix = "/calendar/v3/calendars/";
constexpr std::string_view kCalendarBatchPath = "/batch/calendar/v3";
constexpr std::string_view kGenericBatchPath = "/batch";
constexpr std::string_view kGmailSendPrefix = "/gmail/v1/users/";
constexpr std::string_view kGmailUploadPrefix = "/upload/gmail/v1/users/";
constexpr std::string_view kSendSuffix = "/messages/send";

// Every calendar's own zone, in which Google writes the times of events that name none.
constexpr std::string_view kCalendarZone = "UTC";

constexpr std::string_view kCalendarsDir = "google/calendars";
constexpr std::string_view kDeletedDir = "deleted";
constexpr std::string_view kMailDir = "mail";
constexpr std::string_view kMailPrefix = "gmail-";
constexpr std::string_view kMailSuffix = ".eml";

// The account behind a token that the config lists rather than the token endpoint issued.
constexpr std::string_view kConfigTokenPrincipal = "sandbox-user@example.com";

constexpr std::int64_t kTokenLifetime = 3600;
constexpr std::size_t kMaxTokens = 100000;
constexpr std::size_t kMailNumberDigits = 6;

constexpr std::string_view kMissingCredentials =
    "Request is missing required authentication credential. Expected OAuth 2 access token, login "
    "cookie or other valid authentication credential. See "
    "https://developers.google.com/identity/sign-in/web/devconsole-project.";
constexpr std::string_view kInvalidCredentials =
    "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie "
    "or other valid authentication credential. See "
    "https://developers.google.com/identity/sign-in/web/devconsole-project.";
constexpr std::string_view kInsufficientScopes = "Request had insufficient authentication scopes.";
constexpr std::string_view kNoRaw =
    "'raw' RFC822 payload message string or uploading message via /upload/* URL required";
constexpr std::string_view kBadByteString = "Invalid value for ByteString: ";
constexpr std::string_view kNoRecipient = "Recipient address required";
constexpr std::size_t kQuotedRawBytes = 40;

constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar";
constexpr std::string_view kCalendarEventsScope = "https://www.googleapis.com/auth/calendar.events";
constexpr std::string_view kCalendarReadScopes[] = {
    kCalendarScope, kCalendarEventsScope, "https://www.googleapis.com/auth/calendar.readonly",
    "https://www.googleapis.com/auth/calendar.events.readonly"};
constexpr std::string_view kCalendarWriteScopes[] = {kCalendarScope, kCalendarEventsScope};
constexpr std::string_view kGmailSendScopes[] = {
    "https://www.googleapis.com/auth/gmail.send", "https://www.googleapis.com/auth/gmail.compose",
    "https://www.googleapis.com/auth/gmail.modify", "https://mail.google.com/"};

enum class Need { CalendarRead, CalendarWrite, GmailSend };

struct Token {
  std::set<std::string, std::less<>> scopes;
  bool allScopes = false;
  std::int64_t expiry = 0;  // 0: never (a config token)
  std::string principal;    // the user the calls act for
  bool mailbox = true;      // false for a service account acting as itself: it has none
};

struct Calendar {
  std::map<std::string, json::Value> live;
  std::map<std::string, json::Value> deleted;  // kept so that later calls get 410, as Google does
};

struct SentMail {
  std::string file, from, to, subject;
};

std::string hostOnly(std::string_view host) {
  std::string h = text::toLowerAscii(host);
  if (const std::size_t colon = h.rfind(':');
      colon != std::string::npos && h.find(']') == std::string::npos) {
    h.resize(colon);
  }
  return h;
}

std::string randomText(std::size_t count, std::string_view alphabet) {
  auto bytes = crypto::secureRandomBytes(count);
  if (!bytes) throw std::runtime_error("google: no random bytes: " + bytes.error().text);
  std::string out;
  out.reserve(count);
  for (const unsigned char b : *bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

// Google's event ids: base32hex in lower case.
constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kHex = "0123456789abcdef";

bool isValidEventId(std::string_view id) {
  if (id.size() < 5 || id.size() > 1024) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'); });
}

std::string toJson(const json::Value& v) {
  auto text = json::toString(v);
  return text ? std::move(*text) : std::string("{}");
}

std::optional<std::int64_t> wholeNumber(const json::Value* v) {
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  const double d = v->asNumber();
  if (!(d >= 0 && d <= 9.0e15) || d != static_cast<double>(static_cast<std::int64_t>(d))) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

std::string stringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m != nullptr && m->isString() ? m->asString() : std::string();
}

// The inverse of safeName: its escapes are the only "%" it writes.
std::string fromSafeName(std::string_view name) {
  auto decoded = percentDecode(name);
  return decoded ? std::move(*decoded) : std::string(name);
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("google: cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The header block of a message: its fields, folded lines joined.
std::vector<std::pair<std::string, std::string>> messageHeaders(std::string_view message) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view rest = message;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += " ";
      headers.back().second += text::trimSpace(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(text::trimSpace(line.substr(0, colon))),
                         std::string(text::trimSpace(line.substr(colon + 1))));
  }
  return headers;
}

std::string messageHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::equalFoldAscii(n, name)) return v;
  }
  return {};
}

// A header's text for reading: RFC 2047 words decoded, runs of white space made one space.
std::string readableHeader(std::string_view value) {
  mime::DisplayNameBuilder words;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = value.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(value.find_first_of(" \t", start), value.size());
    words.addAtom(value.substr(start, end - start));
    pos = end;
  }
  return words.take();
}

SentMail describeMail(std::string file, std::string_view message) {
  const auto headers = messageHeaders(message);
  return SentMail{std::move(file), readableHeader(messageHeader(headers, "From")),
                  readableHeader(messageHeader(headers, "To")),
                  readableHeader(messageHeader(headers, "Subject"))};
}

// The number of a "gmail-NNNNNN.eml" name; nothing for any other name.
std::optional<std::uint64_t> mailNumber(std::string_view name) {
  if (name.size() != kMailPrefix.size() + kMailNumberDigits + kMailSuffix.size() ||
      name.substr(0, kMailPrefix.size()) != kMailPrefix ||
      name.substr(name.size() - kMailSuffix.size()) != kMailSuffix) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : name.substr(kMailPrefix.size(), kMailNumberDigits)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string mailFileName(std::uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < kMailNumberDigits) digits.insert(0, kMailNumberDigits - digits.size(), '0');
  return std::string(kMailPrefix) + digits + std::string(kMailSuffix);
}

class GoogleService final : public Service {
 public:
  explicit GoogleService(const ServiceSetup& setup);

  std::string_view name() const override { return "google"; }
  std::vector<std::string> hosts() const override {
    return {std::string(kTokenHost), std::string(kApiHost), std::string(kGmailHost)};
  }
  Response handle(const Request& request) override;
  Admission admit(const Request& request) override;
  Response fault(int status) const override { return apiFault(status); }
  Response faultFor(std::string_view host, int status) const override {
    if (host == kTokenHost) return tokenFault(status);
    return host == kApiHost ? calendarForm(apiFault(status)) : apiFault(status);
  }
  void writeStatus(std::string& html) const override;

 private:
  std::int64_t now() const { return now_ ? now_() : static_cast<std::int64_t>(std::time(nullptr)); }

  void readConfig(const json::Value& config, const std::filesystem::path& configDir);
  void loadEvents();
  void loadMails();

  Response tokenEndpoint(const Request& request);
  Response apiHost(const Request& request);
  Response gmailHost(const Request& request);
  Response batch(const Request& request);

  // Everything below runs under mutex_.
  std::optional<Response> authorizeLocked(std::string_view authorization, Need need,
                                          std::string& principal, bool* mailbox = nullptr);
  Response calendarLocked(std::string_view method, std::string_view path,
                          std::string_view authorization, const Headers& headers,
                          std::string_view body);
  Response listLocked(const std::string& calendarId);
  Response insertLocked(const std::string& calendarId, std::string_view body,
                        const std::string& principal);
  // The live event, or null with the answer for a missing one (410 once deleted, else 404).
  json::Value* liveEventLocked(const std::string& calendarId, const std::string& eventId,
                               Response& missing);
  Response getLocked(const std::string& calendarId, const std::string& eventId,
                     const Headers& headers);
  Response updateLocked(const std::string& calendarId, const std::string& eventId,
                        std::string_view body, const Headers& headers, bool patch);
  Response deleteLocked(const std::string& calendarId, const std::string& eventId,
                        const Headers& headers);
  Response sendMailLocked(std::string_view message);

  std::string newEtag();
  std::optional<Response> persistLocked(const std::string& calendarId, const std::string& eventId,
                                        const json::Value& event, bool deleted);

  StateDir* state_;
  std::function<std::int64_t()> now_;
  PublicKeys keys_;
  tz::ZoneDatabase zones_;
  int calendarPerMinute_;
  // The instants of each user's Calendar requests within the last minute, oldest first.
  std::map<std::string, std::deque<std::int64_t>, std::less<>> calendarCalls_;
  mutable std::mutex mutex_;
  std::map<std::string, Token, std::less<>> tokens_;
  std::map<std::string, Calendar, std::less<>> calendars_;
  std::vector<SentMail> mails_;
  std::uint64_t lastMailNumber_ = 0;
  std::uint64_t etagCounter_ = 0;
};

GoogleService::GoogleService(const ServiceSetup& setup)
    : state_(setup.state),
      now_(setup.now),
      calendarPerMinute_(setup.limits.googleCalendarPerMinute) {
  if (state_ == nullptr) throw std::runtime_error("google: no state folder");
  if (setup.config != nullptr) readConfig(*setup.config, setup.configDir);
  const auto seed = crypto::secureRandomBytes(4);
  if (seed) {
    for (const unsigned char b : *seed) etagCounter_ = etagCounter_ * 256 + b;
  }
  loadEvents();
  loadMails();
}

void GoogleService::readConfig(const json::Value& config, const std::filesystem::path& configDir) {
  if (!config.isObject()) throw std::runtime_error("google: the config section must be an object");
  const auto resolve = [&](const std::string& name) {
    const std::filesystem::path p(name);
    return p.is_absolute() ? p : configDir / p;
  };
  if (const json::Value* accounts = config.find("serviceAccounts"); accounts != nullptr) {
    if (!accounts->isArray()) throw std::runtime_error("google: serviceAccounts must be an array");
    for (const auto& entry : accounts->asArray()) {
      const std::string keyFile = stringMember(entry, "keyFile");
      const std::string email = stringMember(entry, "client_email");
      const std::string publicKeyFile = stringMember(entry, "publicKeyFile");
      if (!keyFile.empty()) {
        const auto path = resolve(keyFile);
        std::string text = readWholeFile(path);
        auto added = keys_.addKeyFile(text);
        // The file holds a private key; its copy here is wiped before the memory is given back.
        OPENSSL_cleanse(text.data(), text.size());
        if (!added)
          throw std::runtime_error("google: " + path.string() + ": " + added.error().text);
      } else if (!email.empty() && !publicKeyFile.empty()) {
        const auto path = resolve(publicKeyFile);
        auto added = keys_.addPublicKey(email, readWholeFile(path));
        if (!added)
          throw std::runtime_error("google: " + path.string() + ": " + added.error().text);
      } else {
        throw std::runtime_error(
            "google: each serviceAccounts entry needs \"keyFile\", or \"client_email\" and "
            "\"publicKeyFile\"");
      }
    }
  }
  if (const json::Value* tokens = config.find("tokens"); tokens != nullptr) {
    if (!tokens->isArray()) throw std::runtime_error("google: tokens must be an array of strings");
    for (const auto& t : tokens->asArray()) {
      if (!t.isString() || t.asString().empty()) {
        throw std::runtime_error("google: tokens must be an array of non-empty strings");
      }
      Token token;
      token.allScopes = true;
      token.principal = std::string(kConfigTokenPrincipal);
      tokens_[t.asString()] = std::move(token);
    }
  }
}

void GoogleService::loadEvents() {
  const auto root = state_->path(kCalendarsDir);
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::string folder = it->path().filename().string();
    if (folder.empty() || folder[0] == '.') continue;
    Calendar& calendar = calendars_[fromSafeName(folder)];
    for (const bool deleted : {false, true}) {
      std::string dir = std::string(kCalendarsDir) + "/" + folder;
      if (deleted) dir += "/" + std::string(kDeletedDir);
      for (const auto& file : state_->list(dir)) {
        if (file.size() <= 5 || file.substr(file.size() - 5) != ".json") continue;
        auto bytes = state_->readFile(dir + "/" + file);
        auto event =
            bytes ? json::parse(*bytes) : Result<json::Value>(tl::unexpected(bytes.error()));
        if (!event || !event->isObject()) {
          throw std::runtime_error("google: " + state_->path(dir + "/" + file).string() +
                                   " is not an event resource");
        }
        std::string id = stringMember(*event, "id");
        if (id.empty()) id = fromSafeName(file.substr(0, file.size() - 5));
        (deleted ? calendar.deleted : calendar.live)[id] = std::move(*event);
      }
    }
  }
}

void GoogleService::loadMails() {
  for (const auto& file : state_->list(kMailDir)) {
    const auto number = mailNumber(file);
    if (!number) continue;
    lastMailNumber_ = std::max(lastMailNumber_, *number);
    auto bytes = state_->readFile(std::string(kMailDir) + "/" + file);
    mails_.push_back(describeMail(file, bytes ? *bytes : std::string()));
  }
}

Response GoogleService::handle(const Request& request) {
  try {
    const std::string host = hostOnly(request.host);
    if (host == kTokenHost) return tokenEndpoint(request);
    if (host == kApiHost) return apiHost(request);
    if (host == kGmailHost) return gmailHost(request);
    return apiError(404, "Not Found", "notFound");
  } catch (const std::exception&) {
    // Memory or the random source gave out: the client sees Google's own answer for that.
    return apiError(500, "Backend Error", "backendError");
  }
}

// Calendar's per-user quota, counted over a sliding minute as Google counts it. A batch counts
// once here, where Google counts each of its calls.
Admission GoogleService::admit(const Request& request) {
  if (calendarPerMinute_ <= 0 || hostOnly(request.host) != kApiHost) return {};
  const std::string_view authorization = text::trimSpace(request.header("Authorization"));
  constexpr std::string_view kBearer = "Bearer ";
  if (!text::startsWithFoldAscii(authorization, kBearer)) return {};
  const std::string_view value = text::trimSpace(authorization.substr(kBearer.size()));
  std::lock_guard lock(mutex_);
  const auto token = tokens_.find(value);
  if (token == tokens_.end()) return {};
  const std::int64_t at = now();
  if (calendarCalls_.size() > kMaxTokens) {
    for (auto it = calendarCalls_.begin(); it != calendarCalls_.end();) {
      it = it->second.empty() || it->second.back() <= at - 60 ? calendarCalls_.erase(it)
                                                              : std::next(it);
    }
  }
  auto& calls = calendarCalls_[token->second.principal];
  while (!calls.empty() && calls.front() <= at - 60) calls.pop_front();
  if (calls.size() >= static_cast<std::size_t>(calendarPerMinute_)) {
    Admission refused;
    refused.refused = calendarForm(
        apiError(403, "User Rate Limit Exceeded", "userRateLimitExceeded", "usageLimits"));
    return refused;
  }
  calls.push_back(at);
  return {};
}

// ---- token endpoint ----

Response GoogleService::tokenEndpoint(const Request& request) {
  if (request.path != "/token") return apiError(404, "Not Found", "notFound");
  if (request.method != "POST") {
    return tokenError(405, "invalid_request", "The token endpoint takes POST requests only");
  }
  const std::int64_t at = now();
  auto grant = checkJwtGrant(request.header("Content-Type"), request.body, at, keys_);
  if (!grant) {
    return tokenError(grant.error().status, grant.error().error, grant.error().description);
  }
  Token token;
  token.scopes.insert(grant->scopes.begin(), grant->scopes.end());
  token.expiry = at + kTokenLifetime;
  token.principal = grant->subject.empty() ? grant->issuer : grant->subject;
  token.mailbox = !grant->subject.empty();
  std::string value;
  try {
    value = "ya29." +
            randomText(64, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  } catch (const std::exception&) {
    return tokenError(500, "internal_failure", "No token could be made");
  }
  {
    std::lock_guard lock(mutex_);
    if (tokens_.size() >= kMaxTokens) {
      for (auto it = tokens_.begin(); it != tokens_.end();) {
        it = it->second.expiry != 0 && it->second.expiry <= at ? tokens_.erase(it) : std::next(it);
      }
    }
    if (tokens_.size() >= kMaxTokens)
      return tokenError(503, "temporarily_unavailable", "Too many tokens");
    tokens_[value] = std::move(token);
  }
  std::string body = "{\"access_token\":";
  json::writeString(body, value);
  // One second short of the hour, as Google answers.
  body += ",\"expires_in\":" + std::to_string(kTokenLifetime - 1) + ",\"token_type\":\"Bearer\"}";
  Response r = Response::json(200, std::move(body));
  r.headers.emplace_back("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
  return r;
}

std::optional<Response> GoogleService::authorizeLocked(std::string_view authorization, Need need,
                                                       std::string& principal, bool* mailbox) {
  const auto challenge = [](int code, std::string_view message, std::string_view reason,
                            std::string header) {
    Response r = apiError(code, message, reason);
    r.headers.emplace_back("WWW-Authenticate", std::move(header));
    return r;
  };
  authorization = text::trimSpace(authorization);
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.empty()) {
    return challenge(401, kMissingCredentials, "required", std::string(kAuthRealm));
  }
  const std::string invalid = std::string(kAuthRealm) + ", error=\"invalid_token\"";
  if (!text::startsWithFoldAscii(authorization, kBearer)) {
    return challenge(401, kInvalidCredentials, "authError", invalid);
  }
  const std::string_view value = text::trimSpace(authorization.substr(kBearer.size()));
  const auto it = tokens_.find(value);
  if (it == tokens_.end() || (it->second.expiry != 0 && it->second.expiry <= now())) {
    return challenge(401, kInvalidCredentials, "authError", invalid);
  }
  const Token& token = it->second;
  principal = token.principal;
  if (mailbox != nullptr) *mailbox = token.mailbox;
  if (token.allScopes) return std::nullopt;
  std::vector<std::string_view> accepted;
  switch (need) {
    case Need::CalendarRead:
      accepted.assign(std::begin(kCalendarReadScopes), std::end(kCalendarReadScopes));
      break;
    case Need::CalendarWrite:
      accepted.assign(std::begin(kCalendarWriteScopes), std::end(kCalendarWriteScopes));
      break;
    case Need::GmailSend:
      accepted.assign(std::begin(kGmailSendScopes), std::end(kGmailSendScopes));
      break;
  }
  for (const auto scope : accepted) {
    if (token.scopes.count(scope) != 0) return std::nullopt;
  }
  std::string wanted;
  for (const auto scope : accepted) {
    if (!wanted.empty()) wanted += ' ';
    wanted += scope;
  }
  return challenge(
      403, kInsufficientScopes, "insufficientPermissions",
      std::string(kAuthRealm) + ", error=\"insufficient_scope\", scope=\"" + wanted + "\"");
}

// ---- calendar ----

Response GoogleService::apiHost(const Request& request) {
  if (request.path == kCalendarBatchPath || request.path == kGenericBatchPath) {
    return calendarForm(batch(request));
  }
  std::lock_guard lock(mutex_);
  return calendarForm(calendarLocked(request.method, request.path, request.header("Authorization"),
                                     request.headers, request.body));
}

Response GoogleService::calendarLocked(std::string_view method, std::string_view path,
                                       std::string_view authorization, const Headers& headers,
                                       std::string_view body) {
  if (path.substr(0, kCalendarPrefix.size()) != kCalendarPrefix) {
    return apiError(404, "Not Found", "notFound");
  }
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(kCalendarPrefix.size());
  while (true) {
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() < 2 || segments.size() > 3 || segments[1] != "events" ||
      segments[0].empty() || (segments.size() == 3 && segments[2].empty())) {
    return apiError(404, "Not Found", "notFound");
  }
  const auto calendarId = percentDecode(segments[0]);
  const auto eventId = segments.size() == 3 ? percentDecode(segments[2]) : std::string();
  if (!calendarId || !eventId || calendarId->empty()) {
    return apiError(400, "Invalid path", "invalid");
  }
  const bool collection = segments.size() == 2;
  const bool reading = method == "GET";
  const bool allowed =
      reading ||
      (collection ? method == "POST" : method == "PUT" || method == "PATCH" || method == "DELETE");
  if (!allowed) return apiError(405, "Method Not Allowed", "methodNotAllowed");
  std::string principal;
  if (auto refused = authorizeLocked(
          authorization, reading ? Need::CalendarRead : Need::CalendarWrite, principal)) {
    return std::move(*refused);
  }
  if (collection)
    return reading ? listLocked(*calendarId) : insertLocked(*calendarId, body, principal);
  if (method == "GET") return getLocked(*calendarId, *eventId, headers);
  if (method == "DELETE") return deleteLocked(*calendarId, *eventId, headers);
  return updateLocked(*calendarId, *eventId, body, headers, method == "PATCH");
}

std::string GoogleService::newEtag() {
  // Distinct for every change, in the quoted form Google's etags have.
  const std::uint64_t n = static_cast<std::uint64_t>(now()) * 1000000 + (++etagCounter_ % 1000000);
  return "\"" + std::to_string(n) + "\"";
}

std::optional<Response> GoogleService::persistLocked(const std::string& calendarId,
                                                     const std::string& eventId,
                                                     const json::Value& event, bool deleted) {
  const std::string folder = std::string(kCalendarsDir) + "/" + safeName(calendarId);
  const std::string file = safeName(eventId) + ".json";
  const std::string livePath = folder + "/" + file;
  const std::string deletedPath = folder + "/" + std::string(kDeletedDir) + "/" + file;
  auto written = state_->writeFile(deleted ? deletedPath : livePath, toJson(event));
  if (written && deleted) written = state_->removeFile(livePath);
  if (!written) return apiError(500, "Backend Error", "backendError");
  return std::nullopt;
}

// The checks Google makes of an event it is to store, in its order: the times, then the
// attendees.
std::optional<Response> checkEvent(const json::Value& event, const tz::ZoneDatabase& zones) {
  if (auto problem = checkEventTimes(event, zones))
    return apiError(400, problem->message, problem->reason, problem->domain);
  if (auto problem = attendeeProblem(event)) return apiError(400, *problem, "invalid");
  return std::nullopt;
}

std::optional<Response> readEventBody(std::string_view body, json::Value& event,
                                      const tz::ZoneDatabase& zones) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->isObject()) return apiError(400, "Parse Error", "parseError");
  event = std::move(*parsed);
  keepPublishedMembers(event);
  return checkEvent(event, zones);
}

// A write's precondition: an If-Match that names another version than the current one fails.
bool preconditionHolds(const Headers& headers, const json::Value& current) {
  if (!hasHeader(headers, "If-Match")) return true;
  const std::string_view wanted = text::trimSpace(headerValue(headers, "If-Match"));
  return wanted == "*" || wanted == stringMember(current, "etag");
}

Response preconditionFailed() {
  return apiError(412, "Precondition Failed", "conditionNotMet");
}

Response GoogleService::listLocked(const std::string& calendarId) {
  json::Array items;
  if (const auto it = calendars_.find(calendarId); it != calendars_.end()) {
    for (const auto& [id, event] : it->second.live) items.push_back(event);
  }
  json::Object list{{"kind", "calendar#events"},
                    {"etag", newEtag()},
                    {"summary", calendarId},
                    {"updated", rfc3339(now())},
                    {"timeZone", std::string(kCalendarZone)},
                    {"accessRole", "owner"},
                    {"defaultReminders", json::Array()},
                    {"items", std::move(items)}};
  return Response::json(200, toJson(json::Value(std::move(list))));
}

Response GoogleService::insertLocked(const std::string& calendarId, std::string_view body,
                                     const std::string& principal) {
  json::Value event;
  if (auto refused = readEventBody(body, event, zones_)) return std::move(*refused);
  Calendar& calendar = calendars_[calendarId];
  std::string id = stringMember(event, "id");
  if (event.find("id") != nullptr) {
    if (!isValidEventId(id)) return apiError(400, "Invalid resource id value.", "invalid");
    if (calendar.live.count(id) != 0 || calendar.deleted.count(id) != 0) {
      return apiError(409, "The requested identifier already exists.", "duplicate");
    }
  } else {
    do {
      id = randomText(26, kBase32Hex);
    } while (calendar.live.count(id) != 0 || calendar.deleted.count(id) != 0);
  }
  json::Object& e = event.asObject();
  const std::string stamp = rfc3339(now());
  const std::string owner = calendarId == "primary" ? principal : calendarId;
  e["kind"] = "calendar#event";
  e["id"] = id;
  e["etag"] = newEtag();
  e["created"] = stamp;
  e["updated"] = stamp;
  e["htmlLink"] = "https://www.google.com/calendar/event?eid=" +
                  crypto::base64UrlEncodeUnpadded(id + " " + owner);
  if (stringMember(event, "iCalUID").empty()) e["iCalUID"] = id + "@google.com";
  if (stringMember(event, "status").empty()) e["status"] = "confirmed";
  e["sequence"] = json::Value(wholeNumber(event.find("sequence")).value_or(0));
  // "self" marks the person who is the calendar this copy of the event is in: always its
  // organizer here, the creator when the caller writes to a calendar of its own.
  json::Object creator{{"email", principal}};
  if (text::equalFoldAscii(principal, owner)) creator["self"] = true;
  e["creator"] = std::move(creator);
  e["organizer"] = json::Object{{"email", owner}, {"self", true}};
  fillAttendees(event, owner, owner);
  normalizeEventTimes(event, zones_, kCalendarZone);
  if (event.find("reminders") == nullptr) e["reminders"] = json::Object{{"useDefault", true}};
  if (event.find("eventType") == nullptr) e["eventType"] = "default";
  if (auto failed = persistLocked(calendarId, id, event, false)) return std::move(*failed);
  calendar.live[id] = event;
  return Response::json(200, toJson(event));
}

json::Value* GoogleService::liveEventLocked(const std::string& calendarId,
                                            const std::string& eventId, Response& missing) {
  const auto cal = calendars_.find(calendarId);
  if (cal != calendars_.end()) {
    if (const auto it = cal->second.live.find(eventId); it != cal->second.live.end()) {
      return &it->second;
    }
    if (cal->second.deleted.count(eventId) != 0) {
      missing = apiError(410, "Resource has been deleted", "deleted");
      return nullptr;
    }
  }
  missing = apiError(404, "Not Found", "notFound");
  return nullptr;
}

Response GoogleService::getLocked(const std::string& calendarId, const std::string& eventId,
                                  const Headers& headers) {
  Response missing;
  const json::Value* found = liveEventLocked(calendarId, eventId, missing);
  if (found == nullptr) return missing;
  const std::string_view ifNoneMatch = text::trimSpace(headerValue(headers, "If-None-Match"));
  if (!ifNoneMatch.empty() && ifNoneMatch == stringMember(*found, "etag")) {
    Response r;
    r.status = 304;
    return r;
  }
  return Response::json(200, toJson(*found));
}

Response GoogleService::updateLocked(const std::string& calendarId, const std::string& eventId,
                                     std::string_view body, const Headers& headers, bool patch) {
  Response missing;
  json::Value* found = liveEventLocked(calendarId, eventId, missing);
  if (found == nullptr) return missing;
  const json::Value& current = *found;
  if (!preconditionHolds(headers, current)) return preconditionFailed();

  json::Value event;
  if (patch) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->isObject()) return apiError(400, "Parse Error", "parseError");
    event = current;
    for (auto& [name, value] : parsed->asObject()) {
      if (value.isNull()) {
        event.asObject().erase(name);
      } else {
        event.asObject()[name] = std::move(value);
      }
    }
    keepPublishedMembers(event);
    if (auto refused = checkEvent(event, zones_)) return std::move(*refused);
  } else if (auto refused = readEventBody(body, event, zones_)) {
    return std::move(*refused);
  }
  json::Object& e = event.asObject();
  // What the server owns is kept from the stored event, whatever the body said.
  for (const char* kept : {"id", "created", "htmlLink", "iCalUID", "creator", "organizer"}) {
    if (const json::Value* v = current.find(kept)) e[kept] = *v;
  }
  e["kind"] = "calendar#event";
  e["etag"] = newEtag();
  e["updated"] = rfc3339(now());
  e["sequence"] = json::Value(wholeNumber(current.find("sequence")).value_or(0) + 1);
  if (stringMember(event, "status").empty()) e["status"] = "confirmed";
  const json::Value* organizer = current.find("organizer");
  const std::string owner = calendarId == "primary" && organizer != nullptr
                                ? stringMember(*organizer, "email")
                                : calendarId;
  fillAttendees(event, owner, organizer != nullptr ? stringMember(*organizer, "email") : owner);
  normalizeEventTimes(event, zones_, kCalendarZone);
  if (auto failed = persistLocked(calendarId, eventId, event, false)) return std::move(*failed);
  *found = event;
  return Response::json(200, toJson(event));
}

Response GoogleService::deleteLocked(const std::string& calendarId, const std::string& eventId,
                                     const Headers& headers) {
  Response missing;
  json::Value* found = liveEventLocked(calendarId, eventId, missing);
  if (found == nullptr) return missing;
  if (!preconditionHolds(headers, *found)) return preconditionFailed();
  json::Value gone = *found;
  gone.asObject()["status"] = "cancelled";
  gone.asObject()["updated"] = rfc3339(now());
  gone.asObject()["etag"] = newEtag();
  if (auto failed = persistLocked(calendarId, eventId, gone, true)) return std::move(*failed);
  Calendar& calendar = calendars_[calendarId];
  calendar.live.erase(eventId);
  calendar.deleted[eventId] = std::move(gone);
  Response r;
  r.status = 204;
  return r;
}

// ---- batch ----

Response GoogleService::batch(const Request& request) {
  if (request.method != "POST") return apiError(405, "Method Not Allowed", "methodNotAllowed");
  auto calls = readBatchRequest(request.header("Content-Type"), request.body);
  if (!calls) {
    return apiError(400,
                    calls.error().tooManyCalls
                        ? calls.error().text
                        : "Failed to parse batch request, error: " + calls.error().text,
                    "badRequest");
  }
  std::string boundary;
  try {
    boundary =
        "batch_" + randomText(24, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  } catch (const std::exception&) {
    return apiError(500, "Backend Error", "backendError");
  }
  const std::string_view outerAuthorization = request.header("Authorization");
  std::vector<std::pair<std::string, Response>> answers;
  answers.reserve(calls->size());
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < calls->size(); ++i) {
      const InnerRequest& call = (*calls)[i];
      std::string_view target = call.target;
      // An absolute target names the API host itself; its path is what counts.
      for (const std::string_view scheme : {"https://", "http://"}) {
        if (text::startsWithFoldAscii(target, scheme)) {
          target.remove_prefix(scheme.size());
          const std::size_t slash = target.find('/');
          target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
      }
      const std::string_view path = target.substr(0, target.find('?'));
      const std::string_view innerAuthorization = headerValue(call.headers, "Authorization");
      Response answer = calendarForm(calendarLocked(
          call.method, path, innerAuthorization.empty() ? outerAuthorization : innerAuthorization,
          call.headers, call.body));
      answers.emplace_back(answerContentId(call.contentId, i + 1), std::move(answer));
    }
  }
  return Response::text(200, writeBatchAnswer(boundary, answers),
                        "multipart/mixed; boundary=" + boundary);
}

// ---- gmail ----

Response GoogleService::gmailHost(const Request& request) {
  const bool upload = request.path.substr(0, kGmailUploadPrefix.size()) == kGmailUploadPrefix;
  const std::string_view prefix = upload ? kGmailUploadPrefix : kGmailSendPrefix;
  const std::string_view path = request.path;
  if (path.substr(0, prefix.size()) != prefix ||
      path.size() <= prefix.size() + kSendSuffix.size() ||
      path.substr(path.size() - kSendSuffix.size()) != kSendSuffix ||
      path.substr(prefix.size(), path.size() - prefix.size() - kSendSuffix.size()).find('/') !=
          std::string_view::npos) {
    return apiError(404, "Not Found", "notFound");
  }
  if (request.method != "POST") return apiError(405, "Method Not Allowed", "methodNotAllowed");
  std::lock_guard lock(mutex_);
  std::string principal;
  bool mailbox = true;
  if (auto refused =
          authorizeLocked(request.header("Authorization"), Need::GmailSend, principal, &mailbox)) {
    return std::move(*refused);
  }
  const auto user =
      percentDecode(path.substr(prefix.size(), path.size() - prefix.size() - kSendSuffix.size()));
  if (!user || (*user != "me" && !text::equalFoldAscii(*user, principal))) {
    return apiError(403, "Delegation denied for " + principal, "forbidden");
  }
  // A service account signed in as itself has no mailbox to send from.
  if (!mailbox) {
    return apiError(400, "Precondition check failed.", "failedPrecondition", "global",
                    "FAILED_PRECONDITION");
  }
  if (upload) {
    // uploadType=media: the body is the message itself.
    if (request.query.find("uploadType=media") == std::string::npos) {
      return apiError(400, "Media upload type must be 'media'", "invalidArgument");
    }
    return sendMailLocked(request.body);
  }
  auto parsed = json::parse(request.body);
  if (!parsed || !parsed->isObject()) {
    return apiError(400, "Invalid JSON payload received.", "invalidArgument");
  }
  const json::Value* raw = parsed->find("raw");
  if (raw == nullptr || raw->isNull() || (raw->isString() && raw->asString().empty())) {
    return apiError(400, kNoRaw, "invalidArgument");
  }
  if (!raw->isString()) return apiError(400, "Invalid value for ByteString", "invalidArgument");
  // The JSON form of bytes takes either base64 alphabet.
  std::string text = raw->asString();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  auto message = crypto::base64UrlDecode(text);
  if (!message) {
    return apiError(400, std::string(kBadByteString) + raw->asString().substr(0, kQuotedRawBytes),
                    "invalidArgument");
  }
  return sendMailLocked(*message);
}

Response GoogleService::sendMailLocked(std::string_view message) {
  const auto headers = messageHeaders(message);
  if (messageHeader(headers, "To").empty() && messageHeader(headers, "Cc").empty() &&
      messageHeader(headers, "Bcc").empty()) {
    return apiError(400, kNoRecipient, "invalidArgument");
  }
  // The numbers already on disk count too: another writer of the folder may have gone on.
  for (const auto& file : state_->list(kMailDir)) {
    if (const auto n = mailNumber(file)) lastMailNumber_ = std::max(lastMailNumber_, *n);
  }
  const std::string file = mailFileName(lastMailNumber_ + 1);
  if (!state_->writeFile(std::string(kMailDir) + "/" + file, message)) {
    return apiError(500, "Backend Error", "backendError");
  }
  ++lastMailNumber_;
  mails_.push_back(describeMail(file, message));
  std::string id;
  try {
    id = randomText(16, kHex);
  } catch (const std::exception&) {
    id = "0000000000000000";
  }
  std::string body = "{\"id\":\"" + id + "\",\"threadId\":\"" + id + "\",\"labelIds\":[\"SENT\"]}";
  return Response::json(200, std::move(body));
}

// ---- status ----

void GoogleService::writeStatus(std::string& html) const {
  std::lock_guard lock(mutex_);
  const auto cell = [&html](std::string_view text) {
    html += "<td>";
    html += htmlEscape(text);
    html += "</td>";
  };
  const auto timeOf = [](const json::Value& event, const char* name) {
    const json::Value* t = event.find(name);
    if (t == nullptr) return std::string();
    std::string s = stringMember(*t, "dateTime");
    return s.empty() ? stringMember(*t, "date") : s;
  };
  html += "<section id=\"service-google\"><h2>Google</h2>";
  if (calendars_.empty()) html += "<p>No calendar events.</p>";
  for (const auto& [calendarId, calendar] : calendars_) {
    html += "<h3>Calendar ";
    html += htmlEscape(calendarId);
    html +=
        "</h3><table><thead><tr><th>id</th><th>summary</th><th>start</th><th>end</th>"
        "<th>status</th><th>sequence</th><th>attendees</th></tr></thead><tbody>";
    for (const auto* events : {&calendar.live, &calendar.deleted}) {
      for (const auto& [id, event] : *events) {
        html += "<tr>";
        cell(id);
        cell(stringMember(event, "summary"));
        cell(timeOf(event, "start"));
        cell(timeOf(event, "end"));
        cell(events == &calendar.deleted ? "deleted" : stringMember(event, "status"));
        cell(std::to_string(wholeNumber(event.find("sequence")).value_or(0)));
        const json::Value* attendees = event.find("attendees");
        cell(std::to_string(
            attendees != nullptr && attendees->isArray() ? attendees->asArray().size() : 0));
        html += "</tr>";
      }
    }
    html += "</tbody></table>";
  }
  html += "<h3>Gmail: sent mails</h3>";
  if (mails_.empty()) {
    html += "<p>No mail sent.</p>";
  } else {
    html +=
        "<table><thead><tr><th>file</th><th>From</th><th>To</th><th>Subject</th></tr></"
        "thead><tbody>";
    for (const auto& mail : mails_) {
      html += "<tr>";
      cell(mail.file);
      cell(mail.from);
      cell(mail.to);
      cell(mail.subject);
      html += "</tr>";
    }
    html += "</tbody></table>";
  }
  html += "</section>";
}

}  // namespace

std::unique_ptr<Service> makeGoogleService(const ServiceSetup& setup) {
  return std::make_unique<GoogleService>(setup);
}

}  // namespace ov::sandbox
