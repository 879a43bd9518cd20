// What every stand-in service of ov-sandbox shares: the request as the sandbox received it, the
// answer it gives, the state folder where a test reads what happened, and the service interface
// the server routes to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::sandbox {

// The host name requests carry when they come to the sandbox's own address over TLS, without a
// tunnel (the MCP endpoint): the address every client is given for it.
inline constexpr std::string_view kDirectHost = "127.0.0.1";

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header whose name matches without regard to case; empty when absent.
std::string_view headerValue(const Headers& headers, std::string_view name);
bool hasHeader(const Headers& headers, std::string_view name);

// One HTTP request after the tunnel (if any) was opened and TLS ended.
struct Request {
  std::string host;    // the service host the client reached ("graph.microsoft.com"), kDirectHost
  std::string method;  // as sent ("GET")
  std::string target;  // as sent: path and query
  std::string path;    // target up to '?', still percent-encoded
  std::string query;   // after '?', raw; empty when none
  Headers headers;     // arrival order, names as sent
  std::string body;    // the whole body, chunked transfer already undone

  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

struct Response {
  int status = 200;
  // Content-Type and whatever the service adds; the server adds Content-Length and Connection.
  Headers headers;
  std::string body;

  static Response json(int status, std::string body);  // application/json; charset=UTF-8
  static Response text(int status, std::string body, std::string contentType);
};

// A file of the state folder written piece by piece, for what is too large to hold: the bytes
// go to a temporary name beside the target (a dot name ending in ".tmp", which no listing shows
// and which the next start removes when a crash cut the write off) and the file appears under
// its own name, whole, at commit(). Dropped without commit(), it leaves nothing behind.
class StateFile {
 public:
  StateFile(StateFile&& other) noexcept;
  StateFile& operator=(StateFile&& other) noexcept;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  ~StateFile();

  Result<void> append(std::string_view bytes);
  // Writes what is buffered and renames the file into place.
  Result<void> commit();

 private:
  friend class StateDir;
  StateFile(int fd, std::filesystem::path temp, std::filesystem::path target);
  Result<void> flush();
  void discard();

  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  std::string buffer_;
};

// The folder a sandbox keeps its state in. Everything a test may want to read lands here as
// plain files, written whole under a temporary name and renamed into place, so a reader never
// sees half a file. Safe to call from several threads.
class StateDir {
 public:
  explicit StateDir(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // The absolute path of a file below the root. `relative` is made by the sandbox from checked
  // names (see safeName); it must not climb out of the folder.
  std::filesystem::path path(std::string_view relative) const;

  Result<void> writeFile(std::string_view relative, std::string_view bytes) const;
  // The same in pieces: the file to append to and commit.
  Result<StateFile> createFile(std::string_view relative) const;
  Result<void> appendLine(std::string_view relative, std::string_view line) const;
  Result<void> removeFile(std::string_view relative) const;
  // The names of the regular files of a subfolder, sorted; none when it does not exist.
  std::vector<std::string> list(std::string_view relativeDir) const;
  Result<std::string> readFile(std::string_view relative) const;

 private:
  std::filesystem::path root_;
  mutable std::mutex appendMutex_;
};

// Every byte of `text` but ASCII letters, digits and the bytes of `alsoKept` as %XX (upper-case
// hex): the one encoder behind file names, URL path segments and RFC 2231 parameters.
std::string percentEncode(std::string_view text, std::string_view alsoKept);

// The inverse: %XX as its byte and, with `plusIsSpace` (form data and queries), "+" as a space.
// None for a "%" without two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// A client-chosen name (a calendar id, a user, an event id) as one file-name segment: letters,
// digits, '-', '_', '.' and '@' stay, every other byte becomes %XX, a leading '.' and the empty
// name are escaped too, so no name can reach outside its folder, collide with another or pass
// for a temporary file.
std::string safeName(std::string_view name);

// HTML text with &, <, >, " and ' escaped, for the status page.
std::string htmlEscape(std::string_view text);

// The limits the services enforce as the real ones do, each with the documented value and 0 to
// turn it off.
struct ServiceLimits {
  // Graph: requests in flight at once per application and mailbox.
  int graphConcurrency = 4;
  // Graph: requests per application and mailbox within graphRateWindowSeconds.
  int graphRequests = 10000;
  int graphRateWindowSeconds = 600;
  // Google Calendar: requests per user per minute.
  int googleCalendarPerMinute = 600;
};

// Reads a config's "limits" section over `limits`: a member it does not know, or a value that is
// not a whole number from 0 up, is an error.
Result<void> readServiceLimits(const json::Value& section, ServiceLimits& limits);

// What a request may do in view of a service's limits, found before the sandbox delays or
// answers it.
struct Admission {
  std::optional<Response> refused;  // the answer in its place (429 with Retry-After)
  std::shared_ptr<void> held;       // kept until the answer is sent: the request is in flight
};

// What a service is given when the sandbox starts.
struct ServiceSetup {
  const json::Value* config = nullptr;  // its section of the config file; null when absent
  std::filesystem::path configDir;      // relative file names in the config are read from here
  StateDir* state = nullptr;
  // Seconds since the epoch; tests put a fixed clock here.
  std::function<std::int64_t()> now;
  ServiceLimits limits;
};

class Service {
 public:
  virtual ~Service() = default;
  // Lower-case, one word: the config section, the fault rules' and the status page's name.
  virtual std::string_view name() const = 0;
  // The hosts whose requests this service answers (kDirectHost for the MCP endpoint).
  virtual std::vector<std::string> hosts() const = 0;
  // Answers one request. Called from many threads at once; any bytes may arrive.
  virtual Response handle(const Request& request) = 0;
  // Counts a request against the service's own limits as it arrives (before any injected
  // latency): a refusal answers it at once; what is held stays alive while it is in flight.
  virtual Admission admit(const Request& request) {
    (void)request;
    return {};
  }
  // The answer for a fault the sandbox injects (429, 500, 503, ...), in the service's own error
  // shape. The server adds Retry-After where the status calls for it.
  virtual Response fault(int status) const = 0;
  // The same for a request to `host`: a service whose hosts answer errors in different shapes
  // (a token host and an API host) tells them apart here.
  virtual Response faultFor(std::string_view host, int status) const {
    (void)host;
    return fault(status);
  }
  // The path of the endpoint it serves on the sandbox's own address (kDirectHost), for the line
  // that names its URL at start; empty for a service of tunnelled hosts only.
  virtual std::string directPath() const { return {}; }
  // Its section of the status page: escaped HTML, read-only, taken under the service's lock.
  virtual void writeStatus(std::string& html) const = 0;
};

}  // namespace ov::sandbox
