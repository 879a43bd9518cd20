#include "services/assistant/openai.h"

#include "services/not_available.h"

namespace ov::services {

OpenAIResult OpenAIService::Send(const json::Value&) {
  (void)ctx;
  return notAvailable<OpenAIResult>("send");
}

}  // namespace ov::services
