// The exact bytes of every result record: member order, omission rules, escapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/json_result.h"

namespace {

using namespace ov::services;
using ov::cli::JsonResult;
using ov::json::Array;
using ov::json::Object;
using ov::json::Value;

struct Case {
  const char* what;
  ResultRecord record;
  std::string line;
};

TEST(ResultRecords, EncodeExactly) {
  const std::vector<Case> cases = {
      {"event failure keeps an empty message", EventResult{false, "", std::nullopt},
       "{\"success\":false,\"message\":\"\"}\n"},
      {"graph event likewise", MSGraphEventResult{false, "", std::nullopt},
       "{\"success\":false,\"message\":\"\"}\n"},
      {"send result drops an empty message", SendResult{false, ""}, "{\"success\":false}\n"},
      {"graph mail likewise", MSGraphMailResult{true, ""}, "{\"success\":true}\n"},
      {"send with message", SendResult{true, "Email sent successfully"},
       "{\"success\":true,\"message\":\"Email sent successfully\"}\n"},
      {"deletion", EventResult{true, "Event deleted successfully", std::nullopt},
       "{\"success\":true,\"message\":\"Event deleted successfully\"}\n"},
      {"an answer that was set is written even when empty", EventResult{true, "m", Value(Object{})},
       "{\"success\":true,\"message\":\"m\",\"answer\":{}}\n"},
      {"empty list answer", MSGraphEventResult{true, "m", Value(Array{})},
       "{\"success\":true,\"message\":\"m\",\"answer\":[]}\n"},
      {"null answer", EventResult{true, "m", Value(nullptr)},
       "{\"success\":true,\"message\":\"m\",\"answer\":null}\n"},
      {"answer members sorted by bytes, numbers in shortest form",
       EventResult{true, "m",
                   Value(Object{{"b", 3.0}, {"a", Array{1e21, 1e-7, 0.5}}, {"B", true}})},
       "{\"success\":true,\"message\":\"m\",\"answer\":{\"B\":true,\"a\":[1e+21,1e-7,0.5],\"b\":3}}"
       "\n"},
      {"map answer in byte order",
       BatchGetEventResult{true, "", Object{{"b", 1}, {"a", 2}, {"B", Value(nullptr)}}},
       "{\"success\":true,\"answer\":{\"B\":null,\"a\":2,\"b\":1}}\n"},
      {"empty map answer left out", MSGraphBatchGetEventResult{false, "failed", Object{}},
       "{\"success\":false,\"message\":\"failed\"}\n"},
      {"escapes in messages", EventResult{false, "<b> & \"x\"\nline\u2028", std::nullopt},
       "{\"success\":false,\"message\":\"\\u003cb\\u003e \\u0026 \\\"x\\\"\\nline\\u2028\"}\n"},
      {"assistant with nothing optional", OpenAIResult{false, "", "", {}, {}},
       "{\"success\":false}\n"},
      {"assistant in full",
       OpenAIResult{
           true,
           "ok",
           "the answer",
           {OpenAIToolCall{0, "search", "", ""}, OpenAIToolCall{2, "get", "{\"id\":1}", "r"}},
           {MCPToolInfo{"search", ""}}},
       "{\"success\":true,\"message\":\"ok\",\"answer\":\"the answer\",\"toolTrace\":["
       "{\"iteration\":0,\"name\":\"search\"},"
       "{\"iteration\":2,\"name\":\"get\",\"arguments\":\"{\\\"id\\\":1}\",\"response\":\"r\"}],"
       "\"mcpTools\":[{\"name\":\"search\",\"description\":\"\"}]}\n"},
      {"large iteration numbers stay integers",
       OpenAIResult{true, "", "", {OpenAIToolCall{-9223372036854775807LL - 1, "n", "", ""}}, {}},
       "{\"success\":true,\"toolTrace\":[{\"iteration\":-9223372036854775808,\"name\":\"n\"}]}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonResult(c.record), c.line) << c.what;
}

TEST(ResultRecords, ValueJsonCannotHoldGivesTheMarshalFailureLine) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(JsonResult(EventResult{true, "m", Value(Array{1, inf})}),
            "Failed to marshal JSON response\n");
  EXPECT_EQ(JsonResult(BatchGetEventResult{true, "m", Object{{"x", std::nan("")}}}),
            "Failed to marshal JSON response\n");
}

TEST(ResultRecords, Accessors) {
  const EventResult e{true, "done", std::nullopt};
  EXPECT_TRUE(e.IsSuccess());
  EXPECT_EQ(e.GetMessage(), "done");
  const OpenAIResult o{false, "bad", "", {}, {}};
  EXPECT_FALSE(o.IsSuccess());
  EXPECT_EQ(o.GetMessage(), "bad");
}

}  // namespace
