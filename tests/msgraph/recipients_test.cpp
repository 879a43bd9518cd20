#include "services/msgraph/recipients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/writer.h"

namespace {

using ov::services::isEmptyMSGraphRecipient;
using ov::services::parseMSGraphRecipients;

struct Case {
  const char* what;
  std::string to;
  std::string recipients;  // the JSON text of the list, expected when `error` is empty
  std::string error;
};

TEST(MSGraphRecipients, ParseToText) {
  const std::vector<Case> cases = {
      {"name with angle address, semicolon, bare address", "Ann Lee <ann@x.org>; bob@y.org",
       R"([{"address":"ann@x.org","name":"Ann Lee"},{"address":"bob@y.org"}])", ""},
      {"quoted name with a comma", "\"Lee, Ann\" <ann@x.org>, bob@y.org",
       R"([{"address":"ann@x.org","name":"Lee, Ann"},{"address":"bob@y.org"}])", ""},
      {"UTF-8 encoded-word name", "=?UTF-8?B?SsO8cmdlbg==?= <j@x.de>",
       R"([{"address":"j@x.de","name":"Jürgen"}])", ""},
      {"ISO-8859-1 encoded-word name", "=?ISO-8859-1?Q?Ren=E9e_Dupr=E9?= <rd@x.fr>",
       R"([{"address":"rd@x.fr","name":"Renée Dupré"}])", ""},
      {"UTF-8 name as typed", "Jürgen Müller <j@x.de>",
       R"([{"address":"j@x.de","name":"Jürgen Müller"}])", ""},
      {"empty element", "a@b,,c@d", R"([{"address":"a@b"},{"address":"c@d"}])", ""},
      {"trailing semicolon", "ann@x.org;", R"([{"address":"ann@x.org"}])", ""},
      {"name with a comment", "Ann (Sales) Lee <ann@x.org>",
       R"([{"address":"ann@x.org","name":"Ann Lee"}])", ""},
      {"comment after a bare address gives no name", "ann@x.org (Ann Lee)",
       R"([{"address":"ann@x.org"}])", ""},
      {"quoted local part", "\"ann lee\"@x.org", R"([{"address":"\"ann lee\"@x.org"}])", ""},
      {"names are trimmed of Unicode white space", "\"\u3000 Ann \" <a@x.org>, Bob\u00A0<b@x.org>",
       R"([{"address":"a@x.org","name":"Ann"},{"address":"b@x.org","name":"Bob"}])", ""},
      {"a blank name is left out", "\" \" <a@x.org>, \"\" <b@x.org>",
       R"([{"address":"a@x.org"},{"address":"b@x.org"}])", ""},
      {"semicolons even inside quotes separate", "\"Lee; Ann\" <ann@x.org>",
       R"([{"address":"ann@x.org","name":"Lee, Ann"}])", ""},
      // The whole list fails; the entries are taken one by one.
      {"empty angle brackets after an address", "ann@x.org, <>", R"([{"address":"ann@x.org"}])",
       ""},
      {"blank angle brackets after a name", "ann@x.org, Name <  >", R"([{"address":"ann@x.org"}])",
       ""},
      {"one address per line", "ann@x.org;\nbob@y.org",
       R"([{"address":"ann@x.org"},{"address":"bob@y.org"}])", ""},
      {"a word without @", "ann@x.org, bob", "",
       R"(invalid recipient "bob": mail: missing @ in addr-spec)"},
      {"the entry is quoted with escapes", "ann@x.org; b\to\"b", "",
       R"(invalid recipient "b\to\"b": mail: missing @ in addr-spec)"},
      {"a quoted comma splits the name when the list fails", "\"Lee, Ann\" <ann@x.org>, <>", "",
       R"(invalid recipient "\"Lee": mail: unclosed quoted string)"},
      {"an open angle bracket", "Ann <ann@x.org>, Bob <bob@y.org", "",
       R"(invalid recipient "Bob <bob@y.org": mail: unclosed angle bracket)"},
      {"a group", "undisclosed-recipients:;", "",
       R"(invalid recipient "undisclosed-recipients:": mail: group syntax is not supported)"},
      // Nothing usable.
      {"commas only", ",,,", "", "invalid recipient list: mail: no address"},
      {"semicolons only", ";;", "", "invalid recipient list: mail: no address"},
      {"empty angle brackets only", "<>", "",
       "invalid recipient list: mail: empty address in angle brackets"},
      {"placeholders only", "<>, Name < >", "",
       "invalid recipient list: mail: empty address in angle brackets"},
      {"a word alone", "bob", "", R"(invalid recipient "bob": mail: missing @ in addr-spec)"},
      {"blanks", "   ", "", "to is required"},
      {"empty", "", "", "to is required"},
      {"Unicode blanks", "\u3000\t\r\n\u00A0", "", "to is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parseMSGraphRecipients(c.to);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      const auto text = ov::json::toString(*got);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.recipients);
    } else {
      ASSERT_FALSE(got) << ov::json::toString(*got).value_or("?");
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(MSGraphRecipients, EmptyPlaceholders) {
  const struct {
    std::string raw;
    bool empty;
  } cases[] = {
      {"", true},       {" \u3000 ", true}, {"<>", true},     {"Name <  >", true}, {"<\t>", true},
      {"a <> b", true}, {"<x>", false},     {"<a@b>", false}, {"><", false},       {"<", false},
      {">", false},     {"bob", false},     {"<<>>", false},  // the inner text is "<>"
  };
  for (const auto& c : cases) EXPECT_EQ(isEmptyMSGraphRecipient(c.raw), c.empty) << c.raw;
}

}  // namespace
