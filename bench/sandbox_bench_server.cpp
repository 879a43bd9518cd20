// ov-sandbox's core with one trivial service on all six service hosts and its own address: the
// server's cost alone, for bench/sandbox.sh when the real program is not given.
#include <memory>
#include <string>
#include <vector>

#include "sandbox/core/program.h"

namespace {

class TrivialService : public ov::sandbox::Service {
 public:
  std::string_view name() const override { return "bench"; }
  std::vector<std::string> hosts() const override {
    return {"oauth2.googleapis.com",
            "www.googleapis.com",
            "gmail.googleapis.com",
            "login.microsoftonline.com",
            "graph.microsoft.com",
            "api.openai.com",
            std::string(ov::sandbox::kDirectHost)};
  }
  ov::sandbox::Response handle(const ov::sandbox::Request& request) override {
    return ov::sandbox::Response::json(
        200, "{\"ok\":true,\"path\":\"" + std::to_string(request.path.size()) + "\"}");
  }
  ov::sandbox::Response fault(int status) const override {
    return ov::sandbox::Response::json(status, "{\"error\":\"injected\"}");
  }
  void writeStatus(std::string& html) const override { html += "<p>bench</p>"; }
};

}  // namespace

int main(int argc, char** argv) {
  return ov::sandbox::runProgram(
      argc, argv,
      std::vector<ov::sandbox::NamedServiceFactory>{{"bench", [](const ov::sandbox::ServiceSetup&) {
                                                       return std::unique_ptr<ov::sandbox::Service>(
                                                           std::make_unique<TrivialService>());
                                                     }}});
}
