#include "services/assistant/knowledge_base.h"

#include <array>
#include <optional>
#include <set>

#include "platform/json/reader.h"
#include "platform/text/text.h"

namespace ov::services {
namespace {

constexpr std::array<std::string_view, 22> kHowToKeywords = {
    "how to",    "how do i",       "how can i",     "steps",    "guide",       "documentation",
    "kb",        "knowledge base", "como",          "cómo",     "pasos",       "guia",
    "guía",      "documentacion",  "documentación", "where is", "where can i", "configurar",
    "configure", "setup",          "set up",        "manual"};

constexpr std::size_t kMaxSearchSources = 5;
constexpr std::string_view kSourcesHeading = "Sources:";
constexpr std::string_view kSourcesHeadingLower = "sources:";

enum class KnowledgebaseTool { None, Search, Article };

// Trace names are lower-cased first and trimmed after.
KnowledgebaseTool knowledgebaseToolOf(const OpenAIToolCall& call) {
  const std::string lowered = text::toLower(call.Name);
  const std::string_view name = text::trimSpace(lowered);
  if (name == kKnowledgebaseSearchTool) return KnowledgebaseTool::Search;
  if (name == kKnowledgebaseArticleTool) return KnowledgebaseTool::Article;
  return KnowledgebaseTool::None;
}

// A tool's output as a JSON object; nothing when it is not one.
std::optional<json::Object> outputObject(std::string_view response) {
  auto value = json::parse(response);
  if (!value || !value->isObject()) return std::nullopt;
  return std::move(value->asObject());
}

bool searchHasEvidence(const json::Object& output) {
  const auto count = output.find("count");
  if (count != output.end() && count->second.isNumber() && count->second.asNumber() > 0) {
    return true;
  }
  const auto articles = output.find("articles");
  return articles != output.end() && articles->second.isArray() &&
         !articles->second.asArray().empty();
}

class SourceList {
 public:
  // Adds the article when it has a title and a URL not seen before.
  void offer(const json::Value& article) {
    std::string title = trimmedString(article.find("title"));
    std::string url = trimmedString(article.find("url"));
    if (title.empty() || url.empty() || !seenByURL_.insert(url).second) return;
    sources_.push_back({std::move(title), std::move(url)});
  }
  std::size_t size() const { return sources_.size(); }
  std::vector<knowledgebaseSource> take() { return std::move(sources_); }

 private:
  static std::string trimmedString(const json::Value* v) {
    if (v == nullptr || !v->isString()) return {};
    return std::string(text::trimSpace(v->asString()));
  }

  std::vector<knowledgebaseSource> sources_;
  std::set<std::string, std::less<>> seenByURL_;
};

}  // namespace

bool hasToolByName(const std::vector<mcpTool>& tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (text::equalFold(text::trimSpace(tool.Name), name)) return true;
  }
  return false;
}

bool isKnowledgeBaseQuestion(std::string_view prompt) {
  const std::string lowered = text::toLower(text::trimSpace(prompt));
  if (lowered.empty()) return false;
  for (auto keyword : kHowToKeywords) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return false;
}

bool decideStrictKnowledgeMode(const std::vector<mcpTool>& tools, std::string_view prompt) {
  const bool knowledgebaseAvailable = hasToolByName(tools, kKnowledgebaseSearchTool) &&
                                      hasToolByName(tools, kKnowledgebaseArticleTool);
  return knowledgebaseAvailable && isKnowledgeBaseQuestion(prompt);
}

KnowledgebaseEvidence hasKnowledgebaseEvidence(const std::vector<OpenAIToolCall>& trace) {
  KnowledgebaseEvidence found;
  for (const auto& call : trace) {
    const KnowledgebaseTool tool = knowledgebaseToolOf(call);
    if (tool == KnowledgebaseTool::None) continue;
    found.kbCalled = true;
    if (found.kbHasEvidence) continue;
    if (tool == KnowledgebaseTool::Article) {
      found.kbHasEvidence = !text::trimSpace(call.Response).empty();
    } else if (auto output = outputObject(call.Response)) {
      found.kbHasEvidence = searchHasEvidence(*output);
    }
  }
  return found;
}

KnowledgebaseGate knowledgebaseAnswerGate(const std::vector<OpenAIToolCall>& trace, int iteration) {
  const KnowledgebaseEvidence found = hasKnowledgebaseEvidence(trace);
  if (!found.kbCalled && iteration < 9) return KnowledgebaseGate::Remind;
  if (found.kbCalled && !found.kbHasEvidence) return KnowledgebaseGate::NotFound;
  return KnowledgebaseGate::Pass;
}

std::vector<knowledgebaseSource> extractKnowledgebaseSources(
    const std::vector<OpenAIToolCall>& trace) {
  SourceList sources;
  for (const auto& call : trace) {
    const KnowledgebaseTool tool = knowledgebaseToolOf(call);
    if (tool == KnowledgebaseTool::None || text::trimSpace(call.Response).empty()) continue;
    auto output = outputObject(call.Response);
    if (!output) continue;
    if (tool == KnowledgebaseTool::Article) {
      const auto article = output->find("article");
      if (article != output->end() && article->second.isObject()) sources.offer(article->second);
      continue;
    }
    const auto articles = output->find("articles");
    if (articles == output->end() || !articles->second.isArray()) continue;
    for (const auto& article : articles->second.asArray()) {
      if (!article.isObject()) continue;
      sources.offer(article);
      // A search is cut short once five sources are known; an article fetch never is.
      if (sources.size() >= kMaxSearchSources) return sources.take();
    }
  }
  return sources.take();
}

std::string ensureKnowledgebaseSourcesInAnswer(std::string_view answer,
                                               const std::vector<OpenAIToolCall>& trace) {
  const auto sources = extractKnowledgebaseSources(trace);
  std::vector<const knowledgebaseSource*> missing;
  for (const auto& source : sources) {
    if (answer.find(source.URL) == std::string_view::npos) missing.push_back(&source);
  }
  if (missing.empty()) return std::string(answer);

  std::string_view body = answer;
  while (!body.empty() && (body.back() == ' ' || body.back() == '\n')) body.remove_suffix(1);
  std::string out(body);
  out += "\n";
  if (text::toLower(answer).find(kSourcesHeadingLower) == std::string::npos) {
    out += "\n";
    out += kSourcesHeading;
  }
  for (const auto* source : missing) {
    out += "\n- [" + source->Title + "](" + source->URL + ")";
  }
  return out;
}

}  // namespace ov::services
