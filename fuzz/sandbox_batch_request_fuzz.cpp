// The sandbox's reader of Google batch requests: any Content-Type and body end in a list of
// calls within the limits or one error, never a crash. The input's first line is the
// Content-Type, the rest the body. Each input is read twice, under the usual limits and under
// tight ones, and the two must agree wherever the tight limits are not what stopped the read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sandbox/google/batch_request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view contentType = nl == std::string_view::npos
                                           ? std::string_view("multipart/mixed; boundary=b")
                                           : input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? input : input.substr(nl + 1);

  const auto usual = ov::sandbox::google::readBatchRequest(contentType, body);
  if (usual) {
    check(!usual->empty() && usual->size() <= ov::sandbox::google::kMaxBatchCalls);
    std::vector<std::pair<std::string, ov::sandbox::Response>> answers;
    for (std::size_t i = 0; i < usual->size(); ++i) {
      const auto& call = (*usual)[i];
      check(isToken(call.method) && isToken(call.target));
      check(call.body.size() <= body.size());
      answers.emplace_back(ov::sandbox::google::answerContentId(call.contentId, i + 1),
                           ov::sandbox::Response::json(200, call.target));
    }
    // Every answer part carries its call's target back as its body.
    const std::string answer = ov::sandbox::google::writeBatchAnswer("batch_x", answers);
    for (const auto& call : *usual) check(answer.find(call.target) != std::string::npos);
  } else {
    check(!usual.error().text.empty());
  }

  ov::sandbox::google::BatchLimits tight;
  tight.maxCalls = 3;
  tight.maxPartBytes = 64;
  tight.maxHeaderLines = 4;
  const auto small = ov::sandbox::google::readBatchRequest(contentType, body, tight);
  if (small) {
    check(small->size() <= 3);
    // What fits the tight limits fits the usual ones, call for call.
    check(usual && usual->size() == small->size());
    for (std::size_t i = 0; i < small->size(); ++i) {
      check((*small)[i].target == (*usual)[i].target && (*small)[i].body == (*usual)[i].body);
    }
  } else if (small.error().tooManyCalls) {
    check(!usual || usual->size() > 3);
  }
  return 0;
}
