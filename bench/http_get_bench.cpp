// One HTTPS GET through Client with the production trust settings (plus a CA file for the local
// test server), as a whole process: what a run pays for TLS set-up and trust loading.
//   http_get_bench <https-url> <extra-ca.pem>
#include <cstdio>
#include <memory>

#include "platform/http/client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <https-url> <extra-ca.pem>\n", argv[0]);
    return 2;
  }
  ov::http::TrustSettings settings;
  settings.extraCaFile = argv[2];
  ov::http::Client client(std::make_shared<ov::http::TrustStore>(settings),
                          ov::http::ClientOptions{});
  ov::http::Request request;
  request.url = argv[1];
  auto response = client.send(request);
  if (!response) {
    std::fprintf(stderr, "%s\n", response.error().text.c_str());
    return 1;
  }
  std::printf("%ld\n", response->status);
  return 0;
}
