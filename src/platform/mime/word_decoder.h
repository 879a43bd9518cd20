// RFC 2047 encoded words ("=?charset?Q?text?=", "=?charset?B?text?=") as they appear in the
// display names of mail addresses, decoded to UTF-8.
//
// Charsets decoded: UTF-8, US-ASCII, ISO-8859-1 and windows-1252 (which mail programs often use
// for Latin text), under their usual labels, matched without regard to case; an RFC 2231
// language suffix ("utf-8*en") is ignored. A word in any other charset, a word whose text is not
// valid Q or B, and a word whose text is empty or holds anything but printable ASCII is not taken
// as an encoded word: it stays as written. Decoded bytes that the charset does not define
// (invalid UTF-8, bytes above 127 in US-ASCII) become U+FFFD, so the result is always UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov::mime {

enum class Charset { Utf8, UsAscii, Latin1, Windows1252 };

struct EncodedWord {
  Charset charset;
  std::string bytes;  // the decoded octets, still in `charset`
};

// The decoded form of `word` when the whole of it is one encoded word in a known charset.
std::optional<EncodedWord> decodeEncodedWord(std::string_view word);

// Appends `bytes`, taken in `charset`, to `out` as UTF-8.
void appendAsUtf8(std::string& out, Charset charset, std::string_view bytes);

// Builds a display name from its words in order. Words are set apart by one space, except that
// encoded words with only white space between them join without it; their octets are joined
// before conversion, so a character that an encoder split over two words comes out whole.
class DisplayNameBuilder {
 public:
  // An atom (a run of atom characters and periods): decoded when it is one encoded word.
  void addAtom(std::string_view atom);
  // The content of a quoted string, unescaped; never decoded.
  void addQuoted(std::string_view content);
  // Something other than white space (a comment) came between two words: encoded words on its
  // two sides no longer join.
  void separate() { joinNext_ = false; }

  std::string take();

 private:
  void flush();
  void startWord();

  std::string out_;
  bool empty_ = true;
  bool lastWasEncoded_ = false;
  bool joinNext_ = false;
  std::optional<Charset> pendingCharset_;
  std::string pending_;
};

}  // namespace ov::mime
