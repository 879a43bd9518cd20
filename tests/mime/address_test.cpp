#include "platform/mime/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/utf8.h"

namespace {

using ov::mime::Address;
using ov::mime::parseAddress;
using ov::mime::parseAddressList;

struct ListCase {
  const char* what;
  std::string text;
  std::vector<Address> addresses;  // expected when `error` is empty
  std::string error;
};

void expectList(const ListCase& c) {
  SCOPED_TRACE(c.what);
  const auto got = parseAddressList(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.addresses);
  } else {
    ASSERT_FALSE(got) << "parsed " << got->size() << " addresses";
    EXPECT_EQ(got.error().text, c.error);
  }
}

TEST(AddressList, Forms) {
  const std::vector<ListCase> cases = {
      {"bare addr-spec", "ann@x.org", {{"", "ann@x.org"}}, ""},
      {"name-addr and bare",
       "Ann Lee <ann@x.org>, bob@y.org",
       {{"Ann Lee", "ann@x.org"}, {"", "bob@y.org"}},
       ""},
      {"angle address without a name", "<ann@x.org>", {{"", "ann@x.org"}}, ""},
      {"no space before the bracket", "Ann Lee<ann@x.org>", {{"Ann Lee", "ann@x.org"}}, ""},
      {"quoted name holding a comma",
       "\"Lee, Ann\" <ann@x.org>, bob@y.org",
       {{"Lee, Ann", "ann@x.org"}, {"", "bob@y.org"}},
       ""},
      {"quoted name with escapes",
       R"("Ann \"the\" Lee \\ x" <ann@x.org>)",
       {{R"(Ann "the" Lee \ x)", "ann@x.org"}},
       ""},
      {"quoted and plain words mixed", "\"Ann\" Lee <ann@x.org>", {{"Ann Lee", "ann@x.org"}}, ""},
      {"empty quoted name", "\"\" <ann@x.org>", {{"", "ann@x.org"}}, ""},
      {"periods in a name", "John Q. Public <jqp@x.org>", {{"John Q. Public", "jqp@x.org"}}, ""},
      {"atom characters in a name",
       "O'Brien-Smith {ops} <o@x.org>",
       {{"O'Brien-Smith {ops}", "o@x.org"}},
       ""},
      {"UTF-8 name and address",
       "Jürgen Müller <jürgen@müller.de>",
       {{"Jürgen Müller", "jürgen@müller.de"}},
       ""},
      {"white space runs become one space",
       "  Ann \t  Lee   <ann@x.org>  ",
       {{"Ann Lee", "ann@x.org"}},
       ""},
      {"folded name", "Ann\r\n Lee <ann@x.org>", {{"Ann Lee", "ann@x.org"}}, ""},
      {"folded quoted string keeps the space",
       "\"Ann\r\n\tLee\" <ann@x.org>",
       {{"Ann\tLee", "ann@x.org"}},
       ""},
      {"white space in angle brackets and around @",
       "Ann < ann @ x.org >",
       {{"Ann", "ann@x.org"}},
       ""},
      // Comments are skipped wherever they stand and never become a name.
      {"comments around every part", "(a) ann (b) @ (c) x.org (d)", {{"", "ann@x.org"}}, ""},
      {"comment after a bare address is no name", "ann@x.org (Ann Lee)", {{"", "ann@x.org"}}, ""},
      {"comment inside a name", "Ann (Sales) Lee <ann@x.org>", {{"Ann Lee", "ann@x.org"}}, ""},
      {"nested comments with escapes", R"(ann@x.org (a (b \) (c)) \( d))", {{"", "ann@x.org"}}, ""},
      {"comment with brackets and commas",
       "ann@x.org (<b@y.org>, c@z.org)",
       {{"", "ann@x.org"}},
       ""},
      // Local parts and domains.
      {"quoted local part that needs its quotes",
       "\"ann lee\"@x.org",
       {{"", "\"ann lee\"@x.org"}},
       ""},
      {"quoted local part that does not", "\"ann.lee\"@x.org", {{"", "ann.lee@x.org"}}, ""},
      {"quoted pairs in a local part", R"("a\"b\\c"@x.org)", {{"", R"("a\"b\\c"@x.org)"}}, ""},
      {"quoted pair of an ordinary character", R"("a\b"@x.org)", {{"", "ab@x.org"}}, ""},
      {"empty quoted local part", "\"\"@x.org", {{"", "\"\"@x.org"}}, ""},
      {"atom characters in a local part",
       "a!#$%&'*+-/=?^_`{|}~z@x.org",
       {{"", "a!#$%&'*+-/=?^_`{|}~z@x.org"}},
       ""},
      {"domain literal", "ann@[192.0.2.1]", {{"", "ann@[192.0.2.1]"}}, ""},
      {"domain literal with white space",
       "ann@[ IPv6:2001:db8::1 ]",
       {{"", "ann@[IPv6:2001:db8::1]"}},
       ""},
      {"domain without a period", "root@localhost", {{"", "root@localhost"}}, ""},
      {"case is kept", "Ann@X.Org", {{"", "Ann@X.Org"}}, ""},
      // Empty list elements are skipped.
      {"empty element between two", "a@b,,c@d", {{"", "a@b"}, {"", "c@d"}}, ""},
      {"leading and trailing commas", " , a@b , ,", {{"", "a@b"}}, ""},
      {"comment as an element", "a@b, (nobody), c@d", {{"", "a@b"}, {"", "c@d"}}, ""},
      {"commas only", ",,,", {}, "mail: no address"},
      {"empty text", "", {}, "mail: no address"},
      {"white space and comments only", " (x) \t", {}, "mail: no address"},
  };
  for (const auto& c : cases) expectList(c);
}

TEST(AddressList, Errors) {
  const std::vector<ListCase> cases = {
      {"a word", "bob", {}, "mail: missing @ in addr-spec"},
      {"a name without an address", "Ann Lee", {}, "mail: missing @ in addr-spec"},
      {"word in a list", "ann@x.org, bob", {}, "mail: missing @ in addr-spec"},
      {"unquoted comma in a name", "Lee, Ann <ann@x.org>", {}, "mail: missing @ in addr-spec"},
      {"no domain", "ann@", {}, "mail: missing domain in addr-spec"},
      {"no local part", "@x.org", {}, "mail: missing local part in addr-spec"},
      {"source route", "<@relay.x.org:ann@x.org>", {}, "mail: missing local part in addr-spec"},
      {"empty angle brackets", "<>", {}, "mail: empty address in angle brackets"},
      {"blank angle brackets after a name",
       "ann@x.org, Name <  >",
       {},
       "mail: empty address in angle brackets"},
      {"angle bracket left open", "Ann <ann@x.org", {}, "mail: unclosed angle bracket"},
      {"angle bracket left open and empty", "Ann <", {}, "mail: unclosed angle bracket"},
      {"text after the address in brackets",
       "<ann@x.org extra>",
       {},
       "mail: unexpected character in angle brackets: \"e\""},
      {"second @", "a@b@c", {}, "mail: unexpected character after address: \"@\""},
      {"address then angle address",
       "ann@x.org <ann@x.org>",
       {},
       "mail: unexpected character after address: \"<\""},
      {"words after an angle address",
       "Ann <ann@x.org> Lee",
       {},
       "mail: unexpected character after address: \"L\""},
      {"line break that does not fold",
       "a@b\r\nc@d",
       {},
       "mail: unexpected character after address: \"\\r\""},
      {"stray closing parenthesis",
       "ann@x.org)",
       {},
       "mail: unexpected character after address: \")\""},
      {"stray character", "]ann@x.org", {}, "mail: unexpected character in address: \"]\""},
      {"comment left open", "ann@x.org (Ann", {}, "mail: unclosed comment"},
      {"nested comment left open", "ann@x.org (a (b)", {}, "mail: unclosed comment"},
      {"backslash at the end of a comment", "ann@x.org (a\\", {}, "mail: unclosed comment"},
      {"control character in a comment",
       "ann@x.org (a\x01)",
       {},
       "mail: invalid character in comment: \"\\x01\""},
      {"quoted string left open", "\"Ann <ann@x.org>", {}, "mail: unclosed quoted string"},
      {"control character in a quoted string",
       "\"A\x7Fn\" <ann@x.org>",
       {},
       "mail: invalid character in quoted string: \"\\x7f\""},
      {"bare line feed in a quoted string",
       "\"A\nn\" <ann@x.org>",
       {},
       "mail: invalid character in quoted string: \"\\n\""},
      {"doubled period", "ann..lee@x.org", {}, "mail: misplaced period in dot-atom"},
      {"leading period", ".ann@x.org", {}, "mail: misplaced period in dot-atom"},
      {"trailing period in the local part", "ann.@x.org", {}, "mail: misplaced period in dot-atom"},
      {"trailing period in the domain", "ann@x.org.", {}, "mail: misplaced period in dot-atom"},
      {"white space around a period", "ann . lee@x.org", {}, "mail: missing @ in addr-spec"},
      {"domain literal left open", "ann@[192.0.2.1", {}, "mail: unclosed domain literal"},
      {"backslash in a domain literal",
       "ann@[a\\]]",
       {},
       "mail: invalid character in domain literal: \"\\\\\""},
      {"empty group", "undisclosed-recipients:;", {}, "mail: group syntax is not supported"},
      {"group with members", "team: a@x.org, b@y.org;", {}, "mail: group syntax is not supported"},
      {"invalid UTF-8 in a quoted string",
       "\"\xC3\" <ann@x.org>",
       {},
       "mail: invalid character in quoted string: \"\\xc3\""},
      {"invalid UTF-8 after an address",
       "ann@x.org\xFF",
       {},
       "mail: unexpected character after address: \"\\xff\""},
      {"NUL byte",
       std::string("ann@x.org\0", 10),
       {},
       "mail: unexpected character after address: \"\\x00\""},
  };
  for (const auto& c : cases) expectList(c);
}

TEST(AddressList, EncodedWordsInDisplayNames) {
  const struct {
    const char* what;
    std::string text;
    std::string name;
  } cases[] = {
      {"UTF-8, Q", "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@x.de>", "Jürgen Müller"},
      {"UTF-8, B", "=?utf-8?b?Wm/DqyDDmGRlZ8OlcmQ=?= <z@x.no>", "Zoë Ødegård"},
      {"ISO-8859-1, lower-case hex", "=?iso-8859-1?q?J=fcrgen?= <j@x.de>", "Jürgen"},
      {"US-ASCII", "=?US-ASCII?Q?Ann_Lee?= <ann@x.org>", "Ann Lee"},
      {"windows-1252", "=?windows-1252?Q?=80_=93x=94?= <e@x.org>", "€ “x”"},
      {"language suffix", "=?utf-8*de?q?J=C3=BCrgen?= <j@x.de>", "Jürgen"},
      {"period inside the word", "=?utf-8?q?J.?= <j@x.de>", "J."},
      {"adjacent words join", "=?utf-8?q?Ann?=  =?utf-8?q?_Lee?= <ann@x.org>", "Ann Lee"},
      {"folded adjacent words join", "=?utf-8?q?a?=\r\n =?utf-8?q?b?= <x@y>", "ab"},
      {"a character split over two words", "=?utf-8?b?SsM=?= =?utf-8?b?vA==?= <j@x.de>", "Jü"},
      {"different charsets still join", "=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?= <x@y>", "éé"},
      {"a comment keeps words apart", "=?utf-8?q?a?= (c) =?utf-8?q?b?= <x@y>", "a b"},
      {"plain word between keeps spaces", "=?utf-8?q?a?= b =?utf-8?q?c?= <x@y>", "a b c"},
      // Left as written.
      {"in a quoted string", "\"=?utf-8?q?J=C3=BCrgen?=\" <j@x.de>", "=?utf-8?q?J=C3=BCrgen?="},
      {"unknown charset", "=?koi8-r?q?abc?= <x@y>", "=?koi8-r?q?abc?="},
      {"unknown encoding", "=?utf-8?x?abc?= <x@y>", "=?utf-8?x?abc?="},
      {"bad Q escape", "=?utf-8?q?a=G1?= <x@y>", "=?utf-8?q?a=G1?="},
      {"Q escape cut short", "=?utf-8?q?a=4?= <x@y>", "=?utf-8?q?a=4?="},
      {"bad base64", "=?utf-8?b?S?= <x@y>", "=?utf-8?b?S?="},
      {"URL-safe base64 digit", "=?utf-8?b?Wm_D?= <x@y>", "=?utf-8?b?Wm_D?="},
      {"empty text", "=?utf-8?q?\?= <x@y>", "=?utf-8?q?\?="},
      {"no charset", "=??q?abc?= <x@y>", "=??q?abc?="},
      {"part of a longer atom", "x=?utf-8?q?a?= <x@y>", "x=?utf-8?q?a?="},
      // Bytes the charset does not define become U+FFFD.
      {"invalid UTF-8", "=?utf-8?q?a=FFb?= <x@y>",
       "a\xEF\xBF\xBD"
       "b"},
      {"UTF-8 cut off at the end", "=?utf-8?q?a=C3?= <x@y>", "a\xEF\xBF\xBD"},
      {"eight-bit byte in US-ASCII", "=?us-ascii?q?=E9?= <x@y>", "\xEF\xBF\xBD"},
      {"unassigned windows-1252 byte", "=?cp1252?q?=81?= <x@y>", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parseAddressList(c.text);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, c.name);
  }
}

TEST(SingleAddress, TakesExactlyOne) {
  const struct {
    const char* what;
    std::string text;
    Address address;
    std::string error;
  } cases[] = {
      {"bare", "  ann@x.org  ", {"", "ann@x.org"}, ""},
      {"with a name and comments",
       "(x) \"Lee, Ann\" <ann@x.org> (y)",
       {"Lee, Ann", "ann@x.org"},
       ""},
      {"two addresses", "a@b, c@d", {}, "mail: unexpected character after address: \",\""},
      {"trailing comma", "a@b,", {}, "mail: unexpected character after address: \",\""},
      {"trailing comma after an angle address",
       "<a@b>,",
       {},
       "mail: unexpected character after address: \",\""},
      {"empty", "", {}, "mail: no address"},
      {"comment only", "(nobody)", {}, "mail: no address"},
      {"word", "bob", {}, "mail: missing @ in addr-spec"},
      {"group", "undisclosed-recipients:", {}, "mail: group syntax is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parseAddress(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.address);
    } else {
      ASSERT_FALSE(got) << got->address;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(AddressList, DeepNestingNeedsNoStack) {
  constexpr std::size_t kDepth = 100000;
  const std::string open(kDepth, '(');
  const std::string close(kDepth, ')');

  const auto balanced = parseAddressList("Ann " + open + close + " <ann@x.org> " + open + close);
  ASSERT_TRUE(balanced) << balanced.error().text;
  EXPECT_EQ(*balanced, std::vector<Address>({{"Ann", "ann@x.org"}}));

  const auto unclosed = parseAddressList("ann@x.org " + open);
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().text, "mail: unclosed comment");

  const auto single = parseAddress(open + close + "ann@x.org");
  ASSERT_TRUE(single) << single.error().text;
  EXPECT_EQ(single->address, "ann@x.org");
}

TEST(AddressList, LongListKeepsEveryAddressInOrder) {
  constexpr int kCount = 100000;
  std::string text;
  for (int i = 0; i < kCount; ++i) {
    text += i % 2 == 0 ? "u" + std::to_string(i) + "@x.org, "
                       : "\"User " + std::to_string(i) + "\" <u" + std::to_string(i) + "@x.org>; ";
  }
  // Semicolons are not separators here: only every other address is followed by a comma.
  ASSERT_FALSE(parseAddressList(text));
  for (char& c : text) {
    if (c == ';') c = ',';
  }
  const auto got = parseAddressList(text);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ((*got)[kCount - 1], (Address{"User " + std::to_string(kCount - 1),
                                         "u" + std::to_string(kCount - 1) + "@x.org"}));
  EXPECT_EQ((*got)[kCount - 2], (Address{"", "u" + std::to_string(kCount - 2) + "@x.org"}));
}

// Every byte value at every position of a few realistic texts: no crash, and whatever parses is
// a real address with UTF-8 text, the same through both entry points.
TEST(AddressList, AnyByteAnywhere) {
  const std::string templates[] = {
      "\"Lee, A\" <a.b@[1.2]> (c (d))",
      "=?utf-8?q?J=C3=BC?= =?iso-8859-1?b?/A==?= <\"x y\"@z>",
  };
  for (const auto& base : templates) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        for (const bool replace : {false, true}) {
          if (replace && at == base.size()) continue;
          std::string text = base;
          if (replace) {
            text[at] = static_cast<char>(b);
          } else {
            text.insert(at, 1, static_cast<char>(b));
          }
          const auto list = parseAddressList(text);
          const auto one = parseAddress(text);
          if (one) {
            ASSERT_TRUE(list) << text;
            ASSERT_EQ(*list, std::vector<Address>({*one})) << text;
          }
          if (!list) continue;
          for (const auto& a : *list) {
            ASSERT_NE(a.address.find('@'), std::string::npos) << text;
            ASSERT_TRUE(ov::text::isValidUtf8(a.name)) << text;
            ASSERT_TRUE(ov::text::isValidUtf8(a.address)) << text;
          }
        }
      }
    }
  }
}

}  // namespace
