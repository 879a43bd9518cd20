// The credentials a command holds never reach its printed line, however an answer spells them:
// the masking of texts, of records, and whole runs against services that echo what they got.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "cli/run.h"
#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "services/secrets.h"
#include "support/keys.h"
#include "support/test_support.h"

namespace ov::testing {
namespace {

using services::Secrets;

// How an answer may spell a credential it quotes, as the content of a JSON string (or as text
// of a body that is not JSON at all).
enum class Spelling {
  AsItIs,         // the bytes themselves, a line break included
  FirstEscaped,   // "\u0079a29..."
  SlashEscaped,   // every "/" as "\/"
  MiddleEscaped,  // one escape inside: the secret split across it
  AllEscaped,     // every character as \uXXXX
  EscapedTwice,   // a JSON text quoted inside another: "\\u0079a29..."
};

const std::vector<Spelling> kSpellings = {Spelling::AsItIs,       Spelling::FirstEscaped,
                                          Spelling::SlashEscaped, Spelling::MiddleEscaped,
                                          Spelling::AllEscaped,   Spelling::EscapedTwice};

const char* spellingName(Spelling s) {
  switch (s) {
    case Spelling::AsItIs:
      return "as it is";
    case Spelling::FirstEscaped:
      return "first character escaped";
    case Spelling::SlashEscaped:
      return "slashes escaped";
    case Spelling::MiddleEscaped:
      return "split by an escape";
    case Spelling::AllEscaped:
      return "all escaped";
    case Spelling::EscapedTwice:
      return "escaped twice";
  }
  return "?";
}

std::string unicodeEscape(unsigned codeUnit, const char* backslashes = "\\") {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "u%04x", codeUnit);
  return backslashes + std::string(buffer);
}

// One character (its UTF-8 bytes at `at`) as \u escapes, a surrogate pair beyond the BMP.
std::string escapeCharacter(std::string_view s, std::size_t& at, const char* backslashes = "\\") {
  const auto b = static_cast<unsigned char>(s[at]);
  const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  unsigned cp = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (s[at + i] & 0x3F);
  at += length;
  if (cp < 0x10000) return unicodeEscape(cp, backslashes);
  cp -= 0x10000;
  return unicodeEscape(0xD800 + (cp >> 10), backslashes) +
         unicodeEscape(0xDC00 + (cp & 0x3FF), backslashes);
}

// The escapes JSON requires of a string's content.
std::string jsonEscaped(char c) {
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  if (c == '\n') return "\\n";
  return std::string(1, c);
}

std::string spell(std::string_view secret, Spelling spelling) {
  std::string out;
  const std::size_t middle = secret.size() / 2;
  bool middleDone = false;
  for (std::size_t at = 0; at < secret.size();) {
    const bool inMiddle = spelling == Spelling::MiddleEscaped && at >= middle && !middleDone;
    const bool escapeHere = spelling == Spelling::AllEscaped || inMiddle ||
                            (spelling == Spelling::FirstEscaped && at == 0) ||
                            (spelling == Spelling::EscapedTwice && at == 0);
    if (inMiddle) middleDone = true;
    if (escapeHere) {
      out += escapeCharacter(secret, at, spelling == Spelling::EscapedTwice ? "\\\\" : "\\");
      continue;
    }
    const char c = secret[at++];
    if (spelling == Spelling::AsItIs) {
      out += c;
    } else if (spelling == Spelling::SlashEscaped && c == '/') {
      out += "\\/";
    } else {
      out += jsonEscaped(c);
    }
  }
  return out;
}

// ---- masking one text ----

TEST(Secrets, EverySpellingOfASecretBecomesItsMask) {
  const std::vector<std::string> secrets = {
      "ya29.a0Af/GOOGLE-token_0123456789",
      "Sec+ret/With Space~9f8e7d6c5b4a",
      "sk-proj/\xC3\xA9t\xC3\xA9-\xF0\x9F\x94\x91-key-0123",  // é and an astral character
      "-----BEGIN PRIVATE KEY-----\nMIIEv/QIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n",
  };
  for (const auto& secret : secrets) {
    Secrets set;
    set.add(secret);
    for (const Spelling spelling : kSpellings) {
      std::string text = "{\"echo\":\"Bearer " + spell(secret, spelling) + "\",\"n\":1}";
      set.mask(text);
      EXPECT_EQ(text, "{\"echo\":\"Bearer [REDACTED]\",\"n\":1}")
          << spellingName(spelling) << ": " << secret;
    }
  }
}

TEST(Secrets, WhatIsMaskedAndWhatStays) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> secrets;  // secret, mask
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"every occurrence, and a text that is only the secret",
       {{"tok-0123456789", "[REDACTED]"}},
       "tok-0123456789 and tok-0123456789tok-0123456789",
       "[REDACTED] and [REDACTED][REDACTED]"},
      {"too short to be a credential: masking it would only corrupt the text",
       {{"short12", "[REDACTED]"}},
       "a short12 text",
       "a short12 text"},
      {"a secret inside a longer one: the longer is masked whole, with its own mask",
       {{"sig-0123456789", "[signature]"}, {"head.claims.sig-0123456789", "[assertion]"}},
       "x head.claims.sig-0123456789 y sig-0123456789",
       "x [assertion] y [signature]"},
      {"two secrets that overlap become one stretch, none of their bytes left",
       {{"abcdefgh12", "[REDACTED]"}, {"gh12345678", "[REDACTED]"}},
       "<abcdefgh12345678>",
       "<[REDACTED]>"},
      {"backslashes that escape nothing stay as they are",
       {{"tok-0123456789", "[REDACTED]"}},
       "C:\\files\\tok-0123456789\\x \\\\ \\u12 \\",
       "C:\\files\\[REDACTED]\\x \\\\ \\u12 \\"},
      {"an escape that only looks like the secret's start does not match",
       {{"tok-0123456789", "[REDACTED]"}},
       "\\u0074ok-012345678 tok-01234567 \\u0054ok-0123456789",
       "\\u0074ok-012345678 tok-01234567 \\u0054ok-0123456789"},
  };
  for (const auto& c : cases) {
    Secrets set;
    for (const auto& [secret, mask] : c.secrets) set.add(secret, mask);
    std::string text = c.text;
    set.mask(text);
    EXPECT_EQ(text, c.masked) << c.what;
  }
}

// ---- masking a record ----

TEST(Secrets, ARecordWithoutASecretPrintsTheSameBytes) {
  using namespace services;
  Secrets set;
  set.add("tok-0123456789");
  set.add("sk-proj-0123456789");
  const std::vector<ResultRecord> records = {
      EventResult{false, "Unable to retrieve event: googleapi: Error 404: Not Found", {}},
      EventResult{true, "", json::Value(json::Object{{"b", "x\\u0074ok"}, {"a", 1.5}})},
      MSGraphEventResult{true, "m", json::Value(json::Array{nullptr, "<&>", "\xFF"})},
      BatchGetEventResult{true, "", json::Object{{"e1", json::Object{{"id", "e1"}}}}},
      MSGraphBatchGetEventResult{false, "Some events failed to retrieve", {}},
      SendResult{true, "Email sent successfully"},
      MSGraphMailResult{false, ""},
      OpenAIResult{true,
                   "Prompt sent successfully",
                   "Alpha\nruns.",
                   {OpenAIToolCall{1, "get_projects", "{}", "[1]"}},
                   {MCPToolInfo{"get_projects", ""}}},
  };
  for (const auto& record : records) {
    EXPECT_EQ(cli::JsonResult(record, set), cli::JsonResult(record));
  }
}

TEST(Secrets, EveryTextOfARecordIsMaskedNamesIncluded) {
  using namespace services;
  Secrets set;
  set.add("tok-0123456789");
  // A name that holds the token, escaped or not, is printed masked; should the masked name meet
  // another member's, one member stays, as with a name given twice.
  EventResult event{false, "refused tok-0123456789",
                    json::Value(json::Object{{"\\u0074ok-0123456789", 1},
                                             {"[REDACTED]", 2},
                                             {"a", json::Array{"Bearer tok-0123456789"}}})};
  EXPECT_EQ(cli::JsonResult(event, set),
            "{\"success\":false,\"message\":\"refused [REDACTED]\","
            "\"answer\":{\"[REDACTED]\":1,\"a\":[\"Bearer [REDACTED]\"]}}\n");

  BatchGetEventResult batch{true, "", json::Object{{"tok-0123456789", "x"}}};
  EXPECT_EQ(cli::JsonResult(batch, set), "{\"success\":true,\"answer\":{\"[REDACTED]\":\"x\"}}\n");

  OpenAIResult reply{
      true,
      "m",
      "key tok-0123456789",
      {OpenAIToolCall{1, "tok-0123456789", "{\"k\":\"tok-0123456789\"}", "tok-0123456789"}},
      {MCPToolInfo{"t", "uses tok-0123456789"}}};
  const std::string line = cli::JsonResult(reply, set);
  EXPECT_EQ(line.find("tok-0123456789"), std::string::npos) << line;
  EXPECT_EQ(line,
            "{\"success\":true,\"message\":\"m\",\"answer\":\"key [REDACTED]\",\"toolTrace\":"
            "[{\"iteration\":1,\"name\":\"[REDACTED]\",\"arguments\":\"{\\\"k\\\":\\\"[REDACTED]"
            "\\\"}\",\"response\":\"[REDACTED]\"}],\"mcpTools\":[{\"name\":\"t\",\"description\":"
            "\"uses [REDACTED]\"}]}\n");
}

TEST(Secrets, MaskedNamesThatMeetAnotherNameMerge) {
  using namespace services;
  // "Tok..." sorts before "[REDACTED]" and "tok..." after it, so a masked member comes first in
  // one object and last in the other. Of the names that meet once masked (equal bytes, or equal
  // once invalid bytes print as U+FFFD), the member the object holds last stays, under its own
  // name, at the place the printer's order gives that name.
  Secrets set;
  set.add("Tok-0123456789");
  set.add("tok-0123456789");
  struct Case {
    const char* what;
    std::string answer;  // read as a service's answer
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"equal, the masked member first", R"({"Tok-0123456789":1,"[REDACTED]":2})",
       R"({"[REDACTED]":2})"},
      {"equal, the masked member last", R"({"tok-0123456789":1,"[REDACTED]":2})",
       R"({"[REDACTED]":1})"},
      {"equal once printed, the masked member first",
       "{\"Tok-0123456789\xFF\":1,\"[REDACTED]\xFE\":2}", R"({"[REDACTED]\ufffd":2})"},
      {"the same read in the other order", "{\"[REDACTED]\xFE\":2,\"Tok-0123456789\xFF\":1}",
       R"({"[REDACTED]\ufffd":2})"},
      {"equal once printed, the masked member last",
       "{\"tok-0123456789\xFF\":1,\"[REDACTED]\xFE\":2}", R"({"[REDACTED]\ufffd":1})"},
      {"two masked names", R"({"Tok-0123456789":1,"tok-0123456789":2})", R"({"[REDACTED]":2})"},
      {"three names, two masked, all printing alike",
       "{\"tok-0123456789\xFF\":1,\"[REDACTED]\xFD\":2,\"Tok-0123456789\xFE\":3}",
       R"({"[REDACTED]\ufffd":1})"},
      {"the others keep their place",
       "{\"a\":0,\"Tok-0123456789\xFF\":1,\"Z\":3,\"[REDACTED]\xFE\":2,\"[REDACTED]\":4}",
       R"({"Z":3,"[REDACTED]":4,"[REDACTED]\ufffd":2,"a":0})"},
      {"a masked name takes its printed place", R"({"Tok-0123456789":1,"U":2,"Z":3})",
       R"({"U":2,"Z":3,"[REDACTED]":1})"},
      {"names that stay apart", "{\"Tok-0123456789\xFF\":1,\"[REDACTED]\":2,\"[REDACTED]x\":3}",
       R"({"[REDACTED]":2,"[REDACTED]x":3,"[REDACTED]\ufffd":1})"},
      {"nested in objects and lists",
       "{\"x\":{\"Tok-0123456789\xFF\":1,\"[REDACTED]\xFE\":2},"
       "\"y\":[{\"tok-0123456789\":{\"[REDACTED]\":5,\"Tok-0123456789\":6},\"[REDACTED]\":2}]}",
       R"({"x":{"[REDACTED]\ufffd":2},"y":[{"[REDACTED]":{"[REDACTED]":5}}]})"},
  };
  for (const auto& c : cases) {
    auto answer = json::parse(c.answer);
    ASSERT_TRUE(answer) << c.what;
    EventResult event{true, "m", *answer};
    EXPECT_EQ(cli::JsonResult(event, set),
              R"({"success":true,"message":"m","answer":)" + c.printed + "}\n")
        << c.what;
    // A batch answer merges its own names (the requests' ids) and those inside its bodies.
    auto body = json::parse(R"({"0":)" + c.answer + "," + c.answer.substr(1));
    ASSERT_TRUE(body) << c.what;
    const std::string printedBatch =
        "{\"answer\":{\"0\":" + c.printed + "," + c.printed.substr(1) + "}\n";
    BatchGetEventResult batch{true, "", body->asObject()};
    EXPECT_EQ(cli::JsonResult(batch, set), "{\"success\":true," + printedBatch.substr(1)) << c.what;
    MSGraphBatchGetEventResult graphBatch{false, "", std::move(body->asObject())};
    EXPECT_EQ(cli::JsonResult(graphBatch, set), "{\"success\":false," + printedBatch.substr(1))
        << c.what;
  }
}

// ---- whole runs against services that echo what they were sent ----

// What a run holds, what its services answer with, and the prefix of its failure message.
enum class Target {
  Calendar,     // the event read refused by Calendar
  Graph,        // the event read refused by Graph, after the client-credentials grant
  GraphGiven,   // the same with the caller's own token
  Mcp,          // "initialize" refused by the MCP endpoint
  McpPreview,   // "initialize" answered with a body that is not JSON, quoted cut short
  Chat,         // the chat request refused
  ChatExcerpt,  // the same with a long body that is not JSON, quoted cut short
};

constexpr const char* kGoogleToken = "ya29.a0Af/GOOGLE-token_0123456789";
constexpr const char* kClientSecret = "Sec+ret/With Space~9f8e7d6c5b4a";
constexpr const char* kClientSecretForm = "Sec%2Bret%2FWith+Space~9f8e7d6c5b4a";
constexpr const char* kGraphToken = "eyJ0eXAi.GRAPH/token-0123456789.c2ln";
constexpr const char* kGivenToken = "given/GRAPH-token-0123456789";
constexpr const char* kOpenAIKey = "sk-proj/OPENAI-key-0123456789";
constexpr const char* kMcpKey = "mcp/KEY-0123456789abcdef";
constexpr const char* kSession = "sess/0123456789-abcdef";

class EchoingServices : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.onAny([this](const fakes::RecordedRequest& r) { return answer(r); });
    ctx_.endpoints.googleApisBase = server_.baseUrl();
    ctx_.endpoints.microsoftLoginBase = server_.baseUrl();
    ctx_.endpoints.graphBase = server_.baseUrl() + "/v1.0";
    ctx_.endpoints.graphDefaultScope = server_.baseUrl() + "/.default";
    ctx_.endpoints.openAIBase = server_.baseUrl() + "/v1";
    ctx_.trustSettings.extraCaFile = fakes::testCaFile();
  }

  // The secrets of the run a target belongs to; the assertion as the token request carried it.
  std::vector<std::string> secretsOf(Target target) {
    std::lock_guard lock(mutex_);
    switch (target) {
      case Target::Calendar:
        return {readKeyFixture("rsa_pkcs8.pem"), kGoogleToken, assertion_,
                assertion_.substr(assertion_.rfind('.') + 1)};
      case Target::Graph:
        return {kClientSecret, kClientSecretForm, kGraphToken};
      case Target::GraphGiven:
        return {kGivenToken};
      default:
        return {kOpenAIKey, kMcpKey, kSession};
    }
  }

  std::string payload(Target target) {
    switch (target) {
      case Target::Calendar:
        return "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{"
               "\"jsonPrivateKeyPath\":" +
               jsonString(keyFile_.path()) + ",\"eventID\":\"e1\"}}";
      case Target::Graph:
        return "{\"service\":\"msgraph\",\"action\":\"getEvent\",\"data\":{\"tenantID\":"
               "\"tenant-1\",\"clientID\":\"client-1\",\"clientSecret\":" +
               jsonString(kClientSecret) + ",\"userID\":\"u\",\"eventID\":\"e1\"}}";
      case Target::GraphGiven:
        return "{\"service\":\"msgraph\",\"action\":\"getEvent\",\"data\":{\"accessToken\":" +
               jsonString(std::string(" ") + kGivenToken + " ") +
               ",\"userID\":\"u\",\"eventID\":\"e1\"}}";
      default:
        return "{\"service\":\"openai\",\"action\":\"send\",\"data\":{\"prompt\":\"hi\","
               "\"apiKey\":" +
               jsonString(kOpenAIKey) + ",\"mcpApiKey\":" + jsonString(kMcpKey) +
               ",\"mcpSessionID\":" + jsonString(kSession) +
               ",\"mcpUserID\":\"user-7\",\"mcpUrl\":" + jsonString(server_.baseUrl() + "/mcp") +
               "}}";
    }
  }

  static std::string messagePrefix(Target target) {
    switch (target) {
      case Target::Calendar:
        return "Unable to retrieve event: googleapi: ";
      case Target::Graph:
      case Target::GraphGiven:
        return "Failed to retrieve event: ";
      case Target::Mcp:
      case Target::McpPreview:
        return "Failed to initialize MCP client: ";
      case Target::Chat:
      case Target::ChatExcerpt:
        return "Failed to get response from OpenAI: status 401: ";
    }
    return "";
  }

  // Runs the target's command with the given echo and returns its line.
  std::string runEchoing(Target target, Spelling spelling, bool jsonBody) {
    {
      std::lock_guard lock(mutex_);
      target_ = target;
      spelling_ = spelling;
      jsonBody_ = jsonBody;
    }
    return cli::run({payload(target)}, ctx_);
  }

 private:
  fakes::Reply echo(Target target, const std::vector<std::string>& secrets) const {
    std::string spelled;
    for (const auto& secret : secrets)
      spelled += (spelled.empty() ? "" : " | ") + spell(secret, spelling_);
    const std::string text = "denied: " + spelled;
    switch (target) {
      case Target::Calendar:
        if (!jsonBody_) return reply(500, text, "text/plain");
        return reply(401, "{\"error\":{\"code\":401,\"message\":\"" + text +
                              "\",\"errors\":[{\"reason\":\"authError\"}]}}");
      case Target::Graph:
      case Target::GraphGiven:
        if (!jsonBody_) return reply(401, text, "text/plain");
        return reply(401, "{\"error\":{\"code\":\"InvalidAuthenticationToken\",\"message\":\"" +
                              text + "\"}}");
      case Target::Mcp:
        if (!jsonBody_) return reply(500, text, "text/plain");
        return reply(200,
                     "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":"
                     "\"" +
                         text + "\",\"data\":{\"debugMessage\":\"" + text + "\"}}}");
      case Target::McpPreview:
        // The preview keeps 240 bytes: the first secret starts a few bytes before the cut.
        return reply(200, std::string(225, 'x') + " " + text, "text/plain");
      case Target::Chat:
        if (!jsonBody_) return reply(401, text, "text/plain");
        return reply(401, "{\"error\":{\"message\":\"" + text + "\"}}");
      case Target::ChatExcerpt:
        // The excerpt keeps 200 bytes: the first secret starts a few bytes before the cut.
        return reply(401, std::string(185, 'x') + " " + text, "text/plain");
    }
    return reply(500, "");
  }

  fakes::Reply answer(const fakes::RecordedRequest& r) {
    Target target;
    std::vector<std::string> echoed;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    if (r.path == "/token") {
      const auto start = r.body.find("assertion=") + 10;
      std::lock_guard lock(mutex_);
      assertion_ = r.body.substr(start, r.body.find('&', start) - start);
      return reply(200, std::string("{\"access_token\":\"") + kGoogleToken +
                            "\",\"token_type\":\"Bearer\",\"expires_in\":3600}");
    }
    if (r.path == "/tenant-1/oauth2/v2.0/token") {
      return reply(200, std::string("{\"access_token\":\"") + kGraphToken + "\"}");
    }
    if (r.path == "/mcp" && target != Target::Mcp && target != Target::McpPreview) {
      if (r.body.find("\"tools/list\"") != std::string::npos) {
        return reply(200, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}");
      }
      return reply(200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
    }
    echoed = secretsOf(target);
    std::lock_guard lock(mutex_);
    return echo(target, echoed);
  }

  fakes::FakeServer server_;
  TempFile keyFile_{serviceAccountKeyFile(server_.baseUrl() + "/token")};
  std::mutex mutex_;
  Target target_ = Target::Calendar;
  Spelling spelling_ = Spelling::AsItIs;
  bool jsonBody_ = true;
  std::string assertion_;

 protected:
  services::RunContext ctx_;
};

TEST_F(EchoingServices, NoSpellingOfAnyCredentialReachesTheLine) {
  const std::vector<Target> targets = {Target::Calendar,   Target::Graph,      Target::GraphGiven,
                                       Target::Mcp,        Target::McpPreview, Target::Chat,
                                       Target::ChatExcerpt};
  for (const Target target : targets) {
    for (const bool jsonBody : {true, false}) {
      for (const Spelling spelling : kSpellings) {
        const std::string line = runEchoing(target, spelling, jsonBody);
        SCOPED_TRACE(std::string(spellingName(spelling)) + (jsonBody ? ", json" : ", text") + ": " +
                     line);
        auto record = json::parse(line);
        ASSERT_TRUE(record && record->isObject());
        const json::Value* message = record->find("message");
        ASSERT_TRUE(message && message->isString());
        EXPECT_EQ(message->asString().rfind(messagePrefix(target), 0), 0u);
        for (const auto& secret : secretsOf(target)) {
          ASSERT_GE(secret.size(), 12u);
          EXPECT_FALSE(leaksAny(line, secret)) << secret;
          EXPECT_FALSE(leaksAny(message->asString(), secret)) << secret;
        }
        // The echo did reach the line, masked (a cut excerpt may end inside a mask).
        EXPECT_TRUE(message->asString().find("[RED") != std::string::npos ||
                    message->asString().find("[ass") != std::string::npos);
      }
    }
  }
}

TEST_F(EchoingServices, SecretsEndWithTheirCommand) {
  // The caller's context keeps no secret of a command it ran, so the next command (a worker
  // runs many with one context) starts without them.
  ASSERT_TRUE(ctx_.secrets->empty());
  runEchoing(Target::Graph, Spelling::AsItIs, true);
  runEchoing(Target::Chat, Spelling::AsItIs, true);
  EXPECT_TRUE(ctx_.secrets->empty());
}

}  // namespace
}  // namespace ov::testing
