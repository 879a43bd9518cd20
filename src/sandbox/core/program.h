// The ov-sandbox program as one call: main hands over its arguments and the service factories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "sandbox/core/faults.h"
#include "sandbox/core/service.h"

namespace ov::sandbox {

using ServiceFactory = std::function<std::unique_ptr<Service>(const ServiceSetup&)>;

// A factory with its config section named up front.
struct NamedServiceFactory {
  std::string section;  // "google", "microsoft", "openai", "mcp"
  ServiceFactory make;
};

// Parses the arguments, prepares the state folder and the CA, loads the config, builds the
// services, listens, prints the export lines and serves until SIGTERM or SIGINT. Returns the
// exit status: 0 after a stop, 2 for bad arguments or a bad config, 1 when it cannot serve.
int runProgram(int argc, char** argv, const std::vector<NamedServiceFactory>& factories);

struct ProgramOptions {
  std::uint16_t port = 25000;
  std::filesystem::path stateDir = "ov-sandbox-state";
  std::optional<std::filesystem::path> configFile;
  FaultOptions faults;
  std::vector<std::filesystem::path> googleKeys;  // absolute
  // Written with the export lines once the sandbox serves, removed when it stops.
  std::optional<std::filesystem::path> readyFile;
  // --make-google-key FILE [EMAIL]: write a service-account key file and exit.
  std::optional<std::filesystem::path> makeGoogleKey;
  std::string googleKeyEmail;
  // Set on the command line; each overrides the config's "limits" section.
  std::optional<int> graphConcurrency, graphRequests, googleCalendarPerMinute;
  std::optional<int> idleTimeoutSeconds;
  bool reset = false;
  bool help = false;
  bool version = false;
};

// The client e-mail of a key made with --make-google-key when none is given.
inline constexpr const char* kDefaultKeyEmail = "sandbox@ov-sandbox.iam.gserviceaccount.com";

// A Google service-account key file (JSON, a new RSA key) for `email`, as ov-cli and the
// sandbox's --google-key read it.
Result<std::string> makeGoogleKeyFile(const std::string& email);

// Reads the command line (without the program name).
Result<ProgramOptions> parseArguments(const std::vector<std::string>& args);
extern const char* const kUsage;

}  // namespace ov::sandbox
