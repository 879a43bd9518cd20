// The stand-in of OpenAI's chat completions (POST https://api.openai.com/v1/chat/completions):
// it checks the request as the real API does, answers from a script (see chat_script.h) and
// keeps every exchange as openai/conversations/NNNNNN.json in the state folder.
//
// Config section "openai": {"apiKey": "...", "script": "script.json" | {...}}. Without an
// "apiKey" any non-empty bearer key is accepted. A script file is read again whenever it
// changes, so a test can swap scripts while the sandbox runs; one that no longer reads makes the
// chat requests fail with 500 and the reason until it is fixed.
#pragma once

#include <memory>

#include "sandbox/core/service.h"

namespace ov::sandbox {

std::unique_ptr<Service> makeOpenAiService(const ServiceSetup& setup);

}  // namespace ov::sandbox
