// The credentials one command holds (access tokens, the signed assertion, the client secret, API
// keys, the MCP session, the private key), gathered as the sign-in code learns or makes them, and
// masked in everything the command prints. Masking happens once, on the texts of the finished
// record, so that no service has to remember it and no answer can slip past it by spelling a
// credential with JSON escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "services/records.h"

namespace ov::services {

inline constexpr std::string_view kMaskedSecret = "[REDACTED]";

// Secrets shorter than this are not masked: no real credential is that short, and replacing
// every "t" of an answer because a caller passed "t" as its token would only corrupt the text.
inline constexpr std::size_t kShortestMaskedSecret = 8;

class Secrets {
 public:
  // Remembers `secret` for this command, to be shown as `mask`; one shorter than
  // kShortestMaskedSecret is left out.
  void add(std::string_view secret, std::string_view mask = kMaskedSecret);

  bool empty() const { return entries_.empty(); }

  // Replaces every spelling of every secret in `text` with its mask: the secret's bytes as they
  // are, and the secret written with JSON string escapes ("\u0079a29...", "https:\/\/...", at
  // any depth of escaping), as a body quoted whole may hold it. Where spellings of two secrets
  // overlap, the whole stretch becomes one mask.
  void mask(std::string& text) const;

  // The same for every string and member name of `value`, at any depth. Names that meet once
  // masked (equal, or equal once bytes outside valid UTF-8 print as U+FFFD) merge as a name read
  // twice does: of those, the member the object held last stays, under its own name.
  void mask(json::Value& value) const;

  // The same for every text of a record, member names of its answers included.
  void mask(ResultRecord& record) const;

 private:
  // False when `text` certainly holds no secret; true when it may (then mask() decides).
  bool mayHold(std::string_view text) const;
  std::string masked(std::string_view text) const;
  // Masks the member names of `object`, merging the names that meet.
  void rename(json::Object& object) const;

  struct Entry {
    std::string secret;
    std::string mask;
  };
  std::vector<Entry> entries_;  // longest first, so that a secret inside another is masked whole
};

}  // namespace ov::services
