// ov-sandbox: local stand-ins of Google, Microsoft, OpenAI and the product's MCP endpoint, so
// the product's own tests run ov-cli offline.
#include "sandbox/assistant/mcp_service.h"
#include "sandbox/assistant/openai_service.h"
#include "sandbox/core/program.h"
#include "sandbox/google/google_service.h"
#include "sandbox/microsoft/microsoft_service.h"

int main(int argc, char** argv) {
  using namespace ov::sandbox;
  return runProgram(
      argc, argv,
      std::vector<NamedServiceFactory>{
          {"google", [](const ServiceSetup& s) { return makeGoogleService(s); }},
          {"microsoft", [](const ServiceSetup& s) { return makeMicrosoftService(s); }},
          {"openai", [](const ServiceSetup& s) { return makeOpenAiService(s); }},
          {"mcp", [](const ServiceSetup& s) { return makeMcpService(s); }},
      });
}
