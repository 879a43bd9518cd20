#include "platform/mime/address.h"

#include <cstring>

#include "platform/mime/word_decoder.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace ov::mime {
namespace {

bool isWsp(char c) {
  return c == ' ' || c == '\t';
}

// ASCII characters of an atom (RFC 5322 atext).
bool isAtextAscii(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool isVcharAscii(char c) {
  return c >= 0x21 && c <= 0x7E;
}

// Whether `text` is a dot-atom: atoms of ASCII or UTF-8 atom characters, single periods between.
bool isDotAtomText(std::string_view text);

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<std::vector<Address>> list() {
    std::vector<Address> out;
    while (true) {
      if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
      if (atEnd()) break;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      auto address = mailbox(true);
      if (!address) return tl::unexpected(address.error());
      out.push_back(std::move(*address));
      if (atEnd()) break;
      if (peek() != ',') return unexpectedAfterAddress();
      ++pos_;
    }
    if (out.empty()) return fail("mail: no address");
    return out;
  }

  Result<Address> single() {
    if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
    if (atEnd()) return fail("mail: no address");
    auto address = mailbox(false);
    if (!address) return address;
    if (!atEnd()) return unexpectedAfterAddress();
    return address;
  }

  // Length of the atom character at `at`: one ASCII atext byte or one valid UTF-8 sequence
  // beyond ASCII; 0 for anything else.
  std::size_t atextLength(std::size_t at) const {
    if (at >= s_.size()) return 0;
    const char c = s_[at];
    if (static_cast<unsigned char>(c) < 0x80) return isAtextAscii(c) ? 1 : 0;
    return utf8Length(at);
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  std::size_t utf8Length(std::size_t at) const {
    return text::utf8SequenceLength(reinterpret_cast<const unsigned char*>(s_.data() + at),
                                    s_.size() - at);
  }

  // Length of the non-ASCII UTF-8 character at `at`, or 0.
  std::size_t nonAsciiLength(std::size_t at) const {
    if (static_cast<unsigned char>(s_[at]) < 0x80) return 0;
    return utf8Length(at);
  }

  // The character at the current position, quoted, for error texts: one UTF-8 character, or one
  // byte when the bytes there are not UTF-8.
  std::string current() const {
    const std::size_t len = utf8Length(pos_);
    return text::quote(s_.substr(pos_, len == 0 ? 1 : len));
  }

  tl::unexpected<Error> unexpectedAfterAddress() const {
    return fail("mail: unexpected character after address: " + current());
  }

  // A line break that folds: CR LF followed by space or tab. Returns its length (2) or 0.
  std::size_t foldAt(std::size_t at) const {
    if (at + 2 < s_.size() && s_[at] == '\r' && s_[at + 1] == '\n' && isWsp(s_[at + 2])) return 2;
    return 0;
  }

  // Skips white space and comments; tells whether a comment was among them.
  Result<bool> skipCfws() {
    bool sawComment = false;
    while (!atEnd()) {
      if (isWsp(peek())) {
        ++pos_;
      } else if (const std::size_t fold = foldAt(pos_)) {
        pos_ += fold;
      } else if (peek() == '(') {
        if (auto r = skipComment(); !r) return tl::unexpected(r.error());
        sawComment = true;
      } else {
        break;
      }
    }
    return sawComment;
  }

  // A comment with its nested comments, counted rather than recursed into.
  Result<void> skipComment() {
    std::size_t depth = 0;
    while (!atEnd()) {
      const char c = peek();
      if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        ++pos_;
        if (--depth == 0) return {};
      } else if (c == '\\') {
        ++pos_;
        if (atEnd()) break;
        if (auto r = quotedPair("comment"); !r) return tl::unexpected(r.error());
      } else if (isVcharAscii(c) || isWsp(c)) {
        ++pos_;
      } else if (const std::size_t fold = foldAt(pos_)) {
        pos_ += fold;
      } else if (const std::size_t len = nonAsciiLength(pos_)) {
        pos_ += len;
      } else {
        return fail("mail: invalid character in comment: " + current());
      }
    }
    return fail("mail: unclosed comment");
  }

  // The character after a backslash: anything visible, space or tab. Moves past it and returns
  // its bytes.
  Result<std::string_view> quotedPair(const char* where) {
    std::size_t len = 0;
    if (isVcharAscii(peek()) || isWsp(peek())) {
      len = 1;
    } else {
      len = nonAsciiLength(pos_);
    }
    if (len == 0)
      return fail(std::string("mail: invalid character in ") + where + ": " + current());
    const std::string_view pair = s_.substr(pos_, len);
    pos_ += len;
    return pair;
  }

  // A quoted string at the current quotation mark; returns its content, unescaped and unfolded.
  Result<std::string> quotedString() {
    std::string content;
    ++pos_;
    while (!atEnd()) {
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return content;
      }
      if (c == '\\') {
        ++pos_;
        if (atEnd()) break;
        auto pair = quotedPair("quoted string");
        if (!pair) return tl::unexpected(pair.error());
        content += *pair;
      } else if (isVcharAscii(c) || isWsp(c)) {
        content.push_back(c);
        ++pos_;
      } else if (const std::size_t fold = foldAt(pos_)) {
        pos_ += fold;
      } else if (const std::size_t len = nonAsciiLength(pos_)) {
        content.append(s_.substr(pos_, len));
        pos_ += len;
      } else {
        return fail("mail: invalid character in quoted string: " + current());
      }
    }
    return fail("mail: unclosed quoted string");
  }

  // A dot-atom starting at an atom character or a period; returns its text.
  Result<std::string_view> dotAtom() {
    const std::size_t start = pos_;
    bool needAtom = true;
    while (!atEnd()) {
      if (std::size_t len = atextLength(pos_)) {
        do {
          pos_ += len;
        } while ((len = atextLength(pos_)) != 0);
        needAtom = false;
      } else if (peek() == '.') {
        if (needAtom) return fail("mail: misplaced period in dot-atom");
        ++pos_;
        needAtom = true;
      } else {
        break;
      }
    }
    if (needAtom) return fail("mail: misplaced period in dot-atom");
    return s_.substr(start, pos_ - start);
  }

  Result<std::string> localPart() {
    if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
    if (atEnd()) return fail("mail: missing @ in addr-spec");
    if (peek() == '"') {
      auto content = quotedString();
      if (!content) return content;
      if (isDotAtomText(*content)) return content;
      std::string quoted = "\"";
      for (const char c : *content) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      quoted.push_back('"');
      return quoted;
    }
    if (atextLength(pos_) != 0 || peek() == '.') {
      auto atom = dotAtom();
      if (!atom) return tl::unexpected(atom.error());
      return std::string(*atom);
    }
    if (peek() == '@') return fail("mail: missing local part in addr-spec");
    return fail("mail: unexpected character in address: " + current());
  }

  Result<std::string> domainLiteral() {
    std::string literal = "[";
    ++pos_;
    while (!atEnd()) {
      const char c = peek();
      if (c == ']') {
        ++pos_;
        literal.push_back(']');
        return literal;
      }
      if (isWsp(c)) {
        ++pos_;
      } else if (const std::size_t fold = foldAt(pos_)) {
        pos_ += fold;
      } else if (isVcharAscii(c) && c != '[' && c != '\\') {
        literal.push_back(c);
        ++pos_;
      } else if (const std::size_t len = nonAsciiLength(pos_)) {
        literal.append(s_.substr(pos_, len));
        pos_ += len;
      } else {
        return fail("mail: invalid character in domain literal: " + current());
      }
    }
    return fail("mail: unclosed domain literal");
  }

  // local-part "@" domain, with the white space and comments after it skipped.
  Result<std::string> addrSpec() {
    auto local = localPart();
    if (!local) return local;
    if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
    if (atEnd() || peek() != '@') return fail("mail: missing @ in addr-spec");
    ++pos_;
    if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
    std::string address = std::move(*local);
    address.push_back('@');
    if (!atEnd() && peek() == '[') {
      auto literal = domainLiteral();
      if (!literal) return literal;
      address += *literal;
    } else if (!atEnd() && (atextLength(pos_) != 0 || peek() == '.')) {
      auto domain = dotAtom();
      if (!domain) return tl::unexpected(domain.error());
      address += *domain;
    } else {
      return fail("mail: missing domain in addr-spec");
    }
    if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
    return address;
  }

  // "<" addr-spec ">" at the current angle bracket, with the white space and comments after it.
  Result<std::string> angleAddr() {
    ++pos_;
    if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
    if (atEnd()) return fail("mail: unclosed angle bracket");
    if (peek() == '>') return fail("mail: empty address in angle brackets");
    auto address = addrSpec();
    if (!address) return address;
    if (atEnd()) return fail("mail: unclosed angle bracket");
    if (peek() != '>') return fail("mail: unexpected character in angle brackets: " + current());
    ++pos_;
    if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
    return address;
  }

  // The words of a display name, up to the first character that cannot continue it. Returns
  // false when there was no word at all.
  Result<bool> phrase(DisplayNameBuilder& name) {
    bool any = false;
    while (true) {
      auto comment = skipCfws();
      if (!comment) return tl::unexpected(comment.error());
      if (*comment) name.separate();
      if (atEnd()) break;
      if (peek() == '"') {
        auto content = quotedString();
        if (!content) return tl::unexpected(content.error());
        name.addQuoted(*content);
      } else if (atextLength(pos_) != 0 || peek() == '.') {
        const std::size_t start = pos_;
        while (!atEnd()) {
          if (const std::size_t len = atextLength(pos_)) {
            pos_ += len;
          } else if (peek() == '.') {
            ++pos_;
          } else {
            break;
          }
        }
        name.addAtom(s_.substr(start, pos_ - start));
      } else {
        break;
      }
      any = true;
    }
    return any;
  }

  // One mailbox, with the white space and comments after it skipped. A bare addr-spec and a
  // display name can begin alike ("ann" may be a local part or a name), so the addr-spec is
  // tried first and the display name after it. When neither fits, the addr-spec's complaint is
  // the one reported unless the text went on into angle brackets or a group.
  Result<Address> mailbox(bool inList) {
    if (auto r = skipCfws(); !r) return tl::unexpected(r.error());
    if (!atEnd() && peek() == '<') {
      auto address = angleAddr();
      if (!address) return tl::unexpected(address.error());
      return Address{"", std::move(*address)};
    }
    const std::size_t start = pos_;
    Error bareError;
    if (auto address = addrSpec()) {
      if (atEnd() || (inList && peek() == ',')) return Address{"", std::move(*address)};
      bareError = unexpectedAfterAddress().value();
    } else {
      bareError = address.error();
    }
    pos_ = start;
    DisplayNameBuilder builder;
    auto words = phrase(builder);
    if (!words || !*words || atEnd()) return tl::unexpected(bareError);
    if (peek() == ':') return fail("mail: group syntax is not supported");
    if (peek() != '<') return tl::unexpected(bareError);
    auto address = angleAddr();
    if (!address) return tl::unexpected(address.error());
    return Address{builder.take(), std::move(*address)};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool isDotAtomText(std::string_view text) {
  if (text.empty()) return false;
  Parser p(text);
  bool needAtom = true;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t len = p.atextLength(at)) {
      at += len;
      needAtom = false;
    } else if (text[at] == '.' && !needAtom) {
      ++at;
      needAtom = true;
    } else {
      return false;
    }
  }
  return !needAtom;
}

}  // namespace

Result<std::vector<Address>> parseAddressList(std::string_view text) {
  return Parser(text).list();
}

Result<Address> parseAddress(std::string_view text) {
  return Parser(text).single();
}

}  // namespace ov::mime
