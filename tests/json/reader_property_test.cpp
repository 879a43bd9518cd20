// The reader against the reference reader kept beside it, over generated documents: each one read
// by both must give the same value and the same printed bytes, or the same error text. The same
// texts walked with a cursor (some values read whole, the rest stepped over) must end in the
// verdict of the whole read, so the skip path and the value path cannot tell different stories.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/reference_reader.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace ov::json {
namespace {

// Writes JSON text directly, so it holds what no writer produces: every escape, surrogate pairs
// and lone halves, raw non-ASCII and invalid UTF-8, repeated names and names that differ only in
// invalid bytes, numbers in every form including ones beyond the double range, white space
// everywhere.
class DocumentMaker {
 public:
  explicit DocumentMaker(std::uint64_t seed) : random_(seed) {}

  std::string document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

  // The text damaged in one place: cut short, a byte replaced, inserted or removed.
  std::string damaged(std::string text) {
    static const std::string kBytes = "{}[],:\"\\ \t0-+.eEtfnu\x01\x7f\x80\xff";
    if (text.empty()) return text;
    const std::size_t at = pick(text.size());
    const char byte = kBytes[pick(kBytes.size())];
    switch (pick(4)) {
      case 0:
        text.resize(at);
        break;
      case 1:
        text[at] = byte;
        break;
      case 2:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      default:
        text.erase(at, 1);
        break;
    }
    return text;
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

 private:
  void space(std::string& out) {
    static const char kSpace[] = {' ', '\t', '\r', '\n'};
    if (pick(3) != 0) return;
    for (std::size_t n = 1 + pick(3); n > 0; --n) out += kSpace[pick(4)];
  }

  void value(std::string& out, int depth) {
    const std::size_t kind = depth >= 5 ? 4 + pick(4) : pick(8);
    switch (kind) {
      case 0:
      case 1:
        object(out, depth);
        break;
      case 2:
      case 3:
        array(out, depth);
        break;
      case 4:
        string(out, false);
        break;
      case 5:
        number(out);
        break;
      case 6:
        out += pick(2) ? "true" : "false";
        break;
      default:
        out += "null";
        break;
    }
  }

  void object(std::string& out, int depth) {
    out += '{';
    space(out);
    const std::size_t n = pick(7);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) {
        out += ',';
        space(out);
      }
      string(out, true);
      space(out);
      out += ':';
      space(out);
      value(out, depth + 1);
      space(out);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    space(out);
    const std::size_t n = pick(7);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) {
        out += ',';
        space(out);
      }
      value(out, depth + 1);
      space(out);
    }
    out += ']';
  }

  // Names come from a small set so that objects repeat them, in and out of order, spelled
  // plainly or escaped, and with invalid bytes that print alike.
  void string(std::string& out, bool name) {
    static const char* const kNames[] = {"a",
                                         "b",
                                         "id",
                                         "\\u0061",
                                         "a\xff",
                                         "a\xfe",
                                         "\xc3\xa9t\xc3\xa9",
                                         "\\u00e9t\\u00e9",
                                         "",
                                         "zz",
                                         "a\\\"",
                                         "longer name of more than sixteen bytes"};
    static const char* const kPieces[] = {
        "x",
        " ",
        "\\n",
        "\\\"",
        "\\\\",
        "\\/",
        "\\b\\f\\r\\t",
        "\\u0000",
        "\\u00e9",
        "\\u20AC",
        "\\ud83d\\ude00",
        "\\ud800",
        "\\udc00x",
        "\xc3\xa9",
        "\xe2\x82",
        "\xf0\x9f\x98\x80",
        "\xff",
        "<&>",
        "\\u2028",
        "0123456789abcdef",
    };
    out += '"';
    if (name) {
      out += kNames[pick(std::size(kNames))];
    } else {
      for (std::size_t n = pick(6); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    }
    out += '"';
  }

  void number(std::string& out) {
    static const char* const kNumbers[] = {
        "0",
        "-0",
        "1",
        "-1",
        "12.5",
        "0.1e+5",
        "1E-3",
        "1e400",
        "-1e400",
        "1e-400",
        "123456789012345678901234567890",
        "2.5e-324",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "0.000001",
        "1e21",
    };
    if (pick(2)) {
      out += kNumbers[pick(std::size(kNumbers))];
    } else {
      out += std::to_string(static_cast<long long>(random_() % 2000000) - 1000000);
      if (pick(2)) out += "." + std::to_string(random_() % 1000);
    }
  }

  std::mt19937_64 random_;
};

std::string verdict(const Result<Value>& read) {
  return read ? "" : read.error().text;
}

// Walks `text` with a cursor: enters the outermost container when there is one, reads some of
// its values whole and steps over the others (as `choices` says), then finishes. The error text
// of the first step that failed, or "".
std::string walk(std::string_view text, DocumentMaker& choices) {
  Cursor cursor(text);
  auto type = cursor.peek();
  if (!type) return type.error().text;
  if (*type == Type::Object || *type == Type::Array) {
    if (auto ok = cursor.enter(); !ok) return ok.error().text;
    const bool object = *type == Type::Object;
    while (true) {
      bool more = false;
      if (object) {
        auto name = cursor.nextMember();
        if (!name) return name.error().text;
        more = name->has_value();
      } else {
        auto next = cursor.nextElement();
        if (!next) return next.error().text;
        more = *next;
      }
      if (!more) break;
      if (choices.pick(2)) {
        if (auto v = cursor.read(); !v) return v.error().text;
      } else if (auto raw = cursor.skip(); !raw) {
        return raw.error().text;
      }
    }
  }
  if (auto ok = cursor.finish(); !ok) return ok.error().text;
  return "";
}

TEST(JsonReaderProperty, AgreesWithTheReferenceReaderOnGeneratedDocuments) {
  DocumentMaker maker(20261218);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string whole = maker.document();
    const std::string text = i % 2 == 0 ? whole : maker.damaged(whole);
    const auto ours = parse(text);
    const auto theirs = reference::parse(text);
    ASSERT_EQ(verdict(ours), verdict(theirs)) << text;
    if (!ours) {
      ++refused;
      continue;
    }
    ++accepted;
    ASSERT_EQ(*ours, *theirs) << text;
    const auto printed = toString(*ours);
    const auto printedByReference = toString(*theirs);
    ASSERT_TRUE(printed && printedByReference) << text;
    ASSERT_EQ(*printed, *printedByReference) << text;
  }
  // Both sides of the comparison were exercised in earnest.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(JsonReaderProperty, CursorWalksEndInTheVerdictOfTheWholeRead) {
  DocumentMaker maker(5150);
  for (int i = 0; i < 4000; ++i) {
    const std::string whole = maker.document();
    const std::string text = i % 2 == 0 ? whole : maker.damaged(whole);
    const std::string expected = verdict(parse(text));
    ASSERT_EQ(walk(text, maker), expected) << text;
    Cursor skipAll(text);
    const auto finished = skipAll.finish();
    ASSERT_EQ(finished ? "" : finished.error().text, expected) << text;
  }
}

}  // namespace
}  // namespace ov::json
