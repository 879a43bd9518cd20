// The front end's own lines, byte for byte, through the same entry the binary uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/run.h"
#include "support/test_support.h"

namespace {

using ov::cli::run;
using ov::services::RunContext;

std::string runArgs(const std::vector<std::string>& args) {
  return run(args, RunContext{});
}

std::string runPayload(const std::string& payload) {
  return runArgs({payload});
}

using ov::testing::TempFile;

const std::string kParse = "Error parsing JSON argument: ";

TEST(FrontEnd, NoArgumentPrintsTheTwoUsageLines) {
  EXPECT_EQ(runArgs({}),
            "Usage: ov-cli '{\"service\":\"gmail\", \"action\":\"send\", \"data\":{...}}'\n"
            "   or: ov-cli --payload-file <path>\n");
}

TEST(FrontEnd, PayloadFileOptionWithoutPath) {
  EXPECT_EQ(runArgs({"--payload-file"}), "Error: --payload-file requires a path argument\n");
}

TEST(FrontEnd, PayloadFileThatCannotBeRead) {
  const auto missing = runArgs({"--payload-file", "/nonexistent/dir/cmd.json"});
  EXPECT_EQ(missing,
            "Error reading payload file: open /nonexistent/dir/cmd.json: no such file or "
            "directory\n");

  const auto dir = std::filesystem::temp_directory_path().string();
  const auto directory = runArgs({"--payload-file", dir});
  EXPECT_EQ(directory.rfind("Error reading payload file: ", 0), 0u) << directory;
  EXPECT_NE(directory.find("is a directory"), std::string::npos) << directory;
  EXPECT_EQ(directory.back(), '\n');
  EXPECT_EQ(directory.find('\n'), directory.size() - 1);
}

TEST(FrontEnd, PayloadFileIsDecodedLikeTheArgument) {
  TempFile file("{\"service\":\"nope\"}");
  EXPECT_EQ(runArgs({"--payload-file", file.path(), "ignored", "args"}), "Unknown service: nope\n");

  TempFile withBom("\xEF\xBB\xBF{\"service\":\"gmail\"}");
  EXPECT_EQ(runArgs({"--payload-file", withBom.path()}).rfind(kParse, 0), 0u);
}

TEST(FrontEnd, OptionWithEqualsSignIsTakenAsJsonText) {
  const auto out = runArgs({"--payload-file=/tmp/x.json"});
  EXPECT_EQ(out.rfind(kParse, 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(FrontEnd, DecodingFailures) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      "[]",
      "\"gmail\"",
      "42",
      "true",
      "{\"service\":\"gmail\"} x",
      "{\"service\":\"gmail\",}",
      "{\"service\":1}",
      "{\"action\":{}}",
      "{\"Service\":[\"gmail\"]}",
      "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{\"n\":1e400}}",
      "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":[-1e400]}",
      "\xEF\xBB\xBF{}",
      "{\"service\":\"gmail\"\xFF}",
      "{'service':'gmail'}",
  };
  for (const auto& payload : bad) {
    const auto out = runPayload(payload);
    EXPECT_EQ(out.rfind(kParse, 0), 0u) << payload << " -> " << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << payload;
  }
}

TEST(FrontEnd, ServiceAndActionMatching) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", "Unknown service: \n"},
      {" \t\r\nnull\n", "Unknown service: \n"},
      {"{}", "Unknown service: \n"},
      {"{\"service\":null,\"action\":null}", "Unknown service: \n"},
      {"{\"service\":\"Gmail\",\"action\":\"send\"}", "Unknown service: Gmail\n"},
      {"{\"service\":\" gmail\"}", "Unknown service:  gmail\n"},
      {"{\"service\":\"gcalendar\",\"action\":\"CreateEvent\"}", "Unknown action: CreateEvent\n"},
      {"{\"service\":\"gmail\",\"action\":\"sendMail\"}", "Unknown action: sendMail\n"},
      {"{\"service\":\"openai\"}", "Unknown action: \n"},
      // The last occurrence of a member wins, whatever the case of its name.
      {"{\"service\":\"gcalendar\",\"SERVICE\":\"other\"}", "Unknown service: other\n"},
      {"{\"service\":\"x\",\"service\":null}", "Unknown service: \n"},
      // Member names match without regard to case, including Unicode folding (long s).
      {"{\"\xC5\xBF"
       "ervice\":\"folded\"}",
       "Unknown service: folded\n"},
      // Escapes in names and values are decoded before matching.
      {"{\"servic\\u0065\":\"gm\\u0061il\",\"action\":\"x\"}", "Unknown action: x\n"},
      // Unknown members, even odd ones, are ignored.
      {"{\"other\":[1,{\"a\":null}],\"service\":\"nope\"}", "Unknown service: nope\n"},
      // A value is printed as it stands, apart from line breaks (see below).
      {"{\"service\":\"a\\tb\\u0000\"}", std::string("Unknown service: a\tb") + '\0' + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(runPayload(c.payload), c.expected) << c.payload;
}

TEST(FrontEnd, ReachesTheOperationWithDataOfAnyShape) {
  const std::string invalid = "{\"success\":false,\"message\":\"Invalid event data format\"}\n";
  const std::vector<std::string> payloads = {
      "{\"SERVICE\":\"gcalendar\",\"ACTION\":\"getEvent\",\"DATA\":[]}",
      "{\"service\":\"gcalendar\",\"action\":\"getEvent\"}",
      "{\"service\":\"gcalendar\",\"action\":\"deleteEvent\",\"data\":null}",
      "{\"service\":\"gcalendar\",\"action\":\"createEvent\",\"data\":\"text\"}",
      "{\"service\":\"gcalendar\",\"action\":\"modifyEvent\",\"data\":{},\"data\":1e-400}",
  };
  for (const auto& p : payloads) EXPECT_EQ(runPayload(p), invalid) << p;
}

TEST(FrontEnd, InvalidUtf8InsideAStringIsEchoedRaw) {
  const std::string payload =
      "{\"service\":\"gmail\",\"action\":\"send\",\"data\":{\"to\":\"a\xFF\"}}";
  EXPECT_EQ(runPayload(payload), "The input is not valid UTF-8 encoded text: " + payload + "\n");
}

TEST(FrontEnd, EchoedPayloadHasItsCredentialsMasked) {
  struct Case {
    std::string payload;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {"{\"data\":{\"apiKey\":\"sk-secret\",\"x\":\"\xFF\"}}",
       "{\"data\":{\"apiKey\":\"[REDACTED]\",\"x\":\"\xFF\"}}"},
      // Every listed name, any depth, any value type, white space kept around it.
      {"{\"service\" : \"openai\", \"data\" : {\"mcpApiKey\" : 12, \"clientSecret\":{\"a\":[1]},"
       "\"nested\":[{\"accessToken\":[\"t\",\"}\"]}], \"jsonPrivateKey\":{\"private_key\":\"k\"},"
       "\"private_key\" :null}, \"note\":\"\xC3\x28\"}",
       "{\"service\" : \"openai\", \"data\" : {\"mcpApiKey\" : \"[REDACTED]\", "
       "\"clientSecret\":\"[REDACTED]\",\"nested\":[{\"accessToken\":\"[REDACTED]\"}], "
       "\"jsonPrivateKey\":\"[REDACTED]\",\"private_key\" :\"[REDACTED]\"}, "
       "\"note\":\"\xC3\x28\"}"},
      // A secret name spelled with an escape is still a secret; a value that merely equals a
      // secret name is not a member name and stays.
      {"{\"api\\u004bey\":\"s\\\"k\",\"x\":[\"apiKey\",\"\xFF\"]}",
       "{\"api\\u004bey\":\"[REDACTED]\",\"x\":[\"apiKey\",\"\xFF\"]}"},
      // The MCP session opens the product's endpoint as a key does; the user value does not.
      {"{\"data\":{\"mcpSessionID\":\"sess-0123456789\",\"mcpUserID\":\"u-7\",\"x\":\"\xFF\"}}",
       "{\"data\":{\"mcpSessionID\":\"[REDACTED]\",\"mcpUserID\":\"u-7\",\"x\":\"\xFF\"}}"},
      // Names are compared exactly.
      {"{\"APIKEY\":\"visible\",\"d\":\"\xFF\"}", "{\"APIKEY\":\"visible\",\"d\":\"\xFF\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runPayload(c.payload),
              "The input is not valid UTF-8 encoded text: " + c.echoed + "\n")
        << c.payload;
  }
}

// Every front-end line is one line: a line break in the text it echoes would let the rest of
// that text pass for a line of its own (a forged result record, say).
TEST(FrontEnd, EchoedTextStaysOnOneLine) {
  TempFile endsInLineFeed("{\"service\":\"x\"}\n");
  TempFile prettyInvalid("{\n  \"service\": \"gmail\",\r\n  \"to\": \"\xFF\"\n}\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"line feed in the service",
       {"{\"service\":\"x\\n{\\\"success\\\":true,\\\"message\\\":\\\"Event created "
        "successfully\\\"}\"}"},
       "Unknown service: x\\n{\"success\":true,\"message\":\"Event created successfully\"}\n"},
      {"cr lf in the action",
       {"{\"service\":\"gmail\",\"action\":\"send\\r\\nUnknown service: y\"}"},
       "Unknown action: send\\r\\nUnknown service: y\n"},
      {"line break in the payload-file path",
       {"--payload-file", "/nonexistent/a\nb"},
       "Error reading payload file: open /nonexistent/a\\nb: no such file or directory\n"},
      {"pretty-printed payload with an invalid byte",
       {"--payload-file", prettyInvalid.path()},
       "The input is not valid UTF-8 encoded text: {\\n  \"service\": \"gmail\",\\r\\n  \"to\": "
       "\"\xFF\"\\n}\\n\n"},
      {"payload file ending in a line feed, decoded",
       {"--payload-file", endsInLineFeed.path()},
       "Unknown service: x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(runArgs(c.args), c.expected) << c.name;

  TempFile invalidEndsInLineFeed("{\"s\":\"\xFE\"}\n");
  EXPECT_EQ(runArgs({"--payload-file", invalidEndsInLineFeed.path()}),
            "The input is not valid UTF-8 encoded text: {\"s\":\"\xFE\"}\\n\n");
}

TEST(FrontEnd, EndlessPayloadFileStopsAtItsLimit) {
  EXPECT_EQ(runArgs({"--payload-file", "/dev/zero"}),
            "Error reading payload file: read /dev/zero: larger than the limit of 256 MiB\n");
}

TEST(FrontEnd, ArgumentsAfterTheFirstChangeNothing) {
  EXPECT_EQ(runArgs({"{\"service\":\"x\"}", "--payload-file", "/etc/passwd"}),
            "Unknown service: x\n");
}

TEST(FrontEnd, DeepAndLargePayloadsEndInOneLine) {
  const std::string deep(1000000, '[');
  const auto out = runPayload(deep);
  EXPECT_EQ(out.rfind(kParse, 0), 0u);
  EXPECT_EQ(out.find('\n'), out.size() - 1);

  const std::string deepData =
      "{\"data\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(runPayload(deepData).rfind(kParse, 0), 0u);

  std::string big = "{\"service\":\"big\",\"data\":[";
  for (int i = 0; i < 200000; ++i) big += "\"abcdefghij\",";
  big += "1]}";
  EXPECT_EQ(runPayload(big), "Unknown service: big\n");
}

}  // namespace

namespace {

TEST(FrontEnd, AnExceptionInsideAnOperationStillEndsInOneRecord) {
  // A clock that throws stands in for any fault deep inside an operation: the token exchange
  // asks it for the time while building the assertion.
  const TempFile keyFile(ov::testing::serviceAccountKeyFile("https://127.0.0.1:9/token"));
  const std::string& keyPath = keyFile.path();

  RunContext ctx;
  ctx.now = []() -> std::int64_t { throw std::runtime_error("clock broke"); };
  const std::string out = run({"{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{"
                               "\"jsonPrivateKeyPath\":\"" +
                               keyPath + "\",\"eventID\":\"e\"}}"},
                              ctx);
  EXPECT_EQ(out, "{\"success\":false,\"message\":\"Internal error\"}\n");
}

}  // namespace
