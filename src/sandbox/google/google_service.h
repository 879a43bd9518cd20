// The Google stand-in of ov-sandbox: the OAuth 2.0 token endpoint of service accounts, Calendar
// v3 events with their batch endpoint, and Gmail's send call.
#pragma once

#include <memory>

#include "sandbox/core/service.h"

namespace ov::sandbox {

// Reads the "google" config section: "serviceAccounts" (entries {"keyFile": FILE} or
// {"client_email": ..., "publicKeyFile": FILE}, whose assertions then must carry a valid
// signature) and "tokens" (access tokens accepted with every scope). Loads the events and mails
// an earlier run left in the state folder. A bad section throws std::runtime_error.
std::unique_ptr<Service> makeGoogleService(const ServiceSetup& setup);

}  // namespace ov::sandbox
