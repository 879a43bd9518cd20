#include "docs/doc_examples.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/json/reader.h"

namespace ov::docs_test {
namespace {

Kind kindOfJson(const json::Value& v) {
  if (v.find("service")) return Kind::Payload;
  if (v.find("success")) return Kind::Result;
  if (v.find("responses")) return Kind::BatchAnswer;
  return Kind::SentJson;
}

}  // namespace

std::string readPage(const std::string& name) {
  std::ifstream in(std::string(OV_DOCS_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Example> examplesOf(const std::string& page) {
  std::vector<Example> out;
  std::istringstream in(page);
  std::string line;
  int number = 0;
  bool inFence = false;
  std::string lang;
  std::string block;
  int blockStart = 0;
  static const std::regex span(R"(`(\{"success":[^`]*\})`)");
  static const std::regex placeholder(R"(<[a-z][a-z ]*>)");
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (!inFence) {
        inFence = true;
        lang = line.substr(3);
        block.clear();
        blockStart = number + 1;
        continue;
      }
      inFence = false;
      while (!block.empty() && block.back() == '\n') block.pop_back();
      if (lang == "json") {
        auto v = ov::json::parse(block);
        EXPECT_TRUE(v.has_value()) << "line " << blockStart << " is not JSON: " << block;
        if (v) out.push_back({kindOfJson(*v), block, blockStart});
      } else if (lang.empty()) {
        out.push_back({Kind::SentText, block, blockStart});
      }
      continue;
    }
    if (inFence) {
      block += line + "\n";
      continue;
    }
    for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it) {
      const std::string text = (*it)[1];
      if (std::regex_search(text, placeholder) || text.find("\"...\"") != std::string::npos) {
        continue;
      }
      if (text.find("{...}") != std::string::npos) {
        out.push_back({Kind::ResultTemplate, text, number});
        continue;
      }
      EXPECT_TRUE(ov::json::parse(text).has_value()) << "line " << number << ": " << text;
      out.push_back({Kind::Result, text, number});
    }
  }
  return out;
}

bool matchesTemplate(const std::string& line, const std::string& templ) {
  std::string pattern;
  for (std::size_t i = 0; i < templ.size();) {
    if (templ.compare(i, 5, "{...}") == 0) {
      pattern += "\\{.*\\}";
      i += 5;
      continue;
    }
    const char c = templ[i++];
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return std::regex_match(line, std::regex(pattern + "\n"));
}

std::string withBoundary(std::string s, const std::regex& boundary) {
  s = std::regex_replace(s, std::regex("\r\n"), "\n");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return std::regex_replace(s, boundary, "BOUNDARY");
}

}  // namespace ov::docs_test
