#include "sandbox/assistant/assistant_common.h"

#include <chrono>
#include <stdexcept>

#include "platform/crypto/random.h"
#include "platform/fs/file.h"
#include "platform/json/reader.h"

namespace ov::sandbox::assistant {

json::Value loadInlineOrFile(const json::Value& member, const std::filesystem::path& configDir,
                             std::string_view what) {
  if (!member.isString()) return member;
  std::filesystem::path file(member.asString());
  if (file.empty()) throw std::runtime_error(std::string(what) + ": empty file name");
  if (file.is_relative()) file = configDir / file;
  auto bytes = fs::readFile(file.string(), kMaxConfigFileBytes);
  if (!bytes) throw std::runtime_error(std::string(what) + ": " + bytes.error().text);
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    throw std::runtime_error(std::string(what) + ": " + file.string() + ": " + parsed.error().text);
  }
  return std::move(*parsed);
}

std::string optionalConfigString(const json::Value* section, std::string_view name,
                                 std::string_view what) {
  const json::Value* v = section ? section->find(name) : nullptr;
  if (v == nullptr || v->isNull()) return {};
  if (!v->isString() || v->asString().empty()) {
    throw std::runtime_error(std::string(what) + "." + std::string(name) +
                             ": expected a non-empty string");
  }
  return v->asString();
}

std::int64_t nowFrom(const std::function<std::int64_t()>& clock) {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto random = crypto::secureRandomBytes(bytes);
  // Without the system's random source the sandbox cannot promise unique identifiers at all.
  if (!random) throw std::runtime_error("random bytes: " + random.error().text);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : *random) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

bool sameSecret(std::string_view presented, std::string_view expected) {
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const char e = expected.empty() ? '\0' : expected[i % expected.size()];
    diff = static_cast<unsigned char>(diff | (presented[i] ^ e));
  }
  return diff == 0;
}

std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Step back over continuation bytes so no character is cut in half.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace ov::sandbox::assistant
