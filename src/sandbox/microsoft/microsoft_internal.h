// What the files of the Microsoft stand-in share: Graph's and the identity platform's constants,
// the small helpers every route uses, and the service object whose member functions are spread
// over the sign-in, events, $batch, mail and upload-session files.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/digest.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/time/zone.h"
#include "sandbox/core/service.h"
#include "sandbox/microsoft/graph_mime.h"
#include "sandbox/microsoft/microsoft_service.h"

namespace ov::sandbox::microsoft::detail {

inline constexpr std::string_view kGraphType =
    "application/json;odata.metadata=minimal;odata.streaming=true;IEEE754Compatible=false;"
    "charset=utf-8";
inline constexpr std::string_view kLoginType = "application/json; charset=utf-8";
inline constexpr std::string_view kGraphRoot = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view kUploadPath = "/_sandbox/upload/";
inline constexpr std::string_view kDefaultScope = "https://graph.microsoft.com/.default";
inline constexpr std::string_view kGraphAppScope = "00000003-0000-0000-c000-000000000000/.default";

inline constexpr std::int64_t kTokenLifetime = 3600;
inline constexpr std::int64_t kUploadLifetime = 3600;
inline constexpr std::uint64_t kMaxUploadBytes = 150ull * 1024 * 1024;
inline constexpr std::size_t kMaxFormBytes = 64 * 1024;
// Issued tokens beyond this make room by dropping the expired ones.
inline constexpr std::size_t kTokenSweep = 4096;

// Graph's messages, each defined once.
inline constexpr std::string_view kNotFound = "The specified object was not found in the store.";
inline constexpr std::string_view kNoToken = "Access token is empty.";
inline constexpr std::string_view kBadToken = "Access token validation failure. Invalid audience.";
inline constexpr std::string_view kExpiredToken =
    "Lifetime validation failed, the token is expired.";
inline constexpr std::string_view kEmptyPayload = "Empty Payload. JSON content expected.";
inline constexpr std::string_view kBadPayload =
    "Unable to read JSON request payload. Please ensure Content-Type header is set and payload "
    "is of valid JSON format.";
inline constexpr std::string_view kBadMethod =
    "Specified HTTP method is not allowed for the request target.";
inline constexpr std::string_view kMeApp =
    "/me request is only valid with delegated authentication flow.";
inline constexpr std::string_view kChangeKeyMismatch =
    "The send or update operation could not be performed because the change key passed in the "
    "request does not match the current change key for the item.";
inline constexpr std::string_view kUploadAuthorization =
    "An upload URL carries its own authorization; the request must not carry an Authorization "
    "header.";
inline constexpr std::string_view kUploadKey =
    "The upload URL's authtoken is missing or not valid.";
inline constexpr std::string_view kBadContentRange =
    "The Content-Range header is missing or malformed.";
inline constexpr std::string_view kRangeLength =
    "The Content-Range header length does not match the provided number of bytes.";
inline constexpr std::string_view kRangeTotal =
    "The Content-Range total does not match the size of the upload session.";
inline constexpr std::string_view kStoreFailed = "The item could not be stored.";
inline constexpr std::string_view kRandomFailed = "No random bytes were available.";

// Members Graph sets itself: a client's value for them is not taken.
inline constexpr std::string_view kServerMembers[] = {
    "@odata.context", "@odata.etag", "changeKey", "createdDateTime",
    "iCalUId",        "id",          "webLink",   "lastModifiedDateTime",
};

std::string toHex(std::string_view bytes, bool upper = false);

// A request id in the form Graph gives one; zeros when no random bytes come.
std::string uuid();

std::string lowerAscii(std::string_view s);

// The segments of a path, each decoded; none when an escape is broken. A trailing "/" adds no
// segment.
std::optional<std::vector<std::string>> pathSegments(std::string_view path);

// name=value pairs of a query or form body, decoded; none for a broken escape.
std::optional<std::vector<std::pair<std::string, std::string>>> formPairs(std::string_view s,
                                                                          bool plusIsSpace);

std::string jsonText(const json::Value& value);
std::string jsonString(std::string_view s);

// An OData key literal as Graph writes it in a context URL: the value in single quotes, each
// quote doubled, each @ as %40.
std::string odataKey(std::string_view s);

// Decimal digits only, at most 19 of them.
std::optional<std::uint64_t> decimal(std::string_view s);

struct Client {
  std::string tenant;    // lower case
  std::string clientId;  // lower case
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
  Admission admit(const Request& request) override;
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
  Response getEvent(const json::Object& event, std::string_view query,
                    const Headers& headers) const;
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

  tz::ZoneDatabase zones_;
  ServiceLimits limits_;

  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> tokens_;    // issued token -> expiry
  std::map<std::string, std::string> tokenApps_;  // issued token -> client id
  // Events made by a create that named a transactionId: (lower-case user, id) -> event id.
  std::map<std::pair<std::string, std::string>, std::string> transactions_;

  // The limits' counts, by application and lower-case mailbox; under limitsMutex_, which an
  // answer that is sent takes again (after mutex_ is long released) to free its place.
  std::mutex limitsMutex_;
  std::map<std::string, int> inFlight_;
  std::map<std::string, std::deque<std::int64_t>> recent_;
  std::map<std::string, EventMap> events_;  // by lower-case user
  std::map<std::string, Draft> drafts_;     // by id
  std::map<std::string, Upload> uploads_;   // by session id
  std::vector<SentMail> sent_;
  unsigned long nextMail_ = 1;
};

}  // namespace ov::sandbox::microsoft::detail
