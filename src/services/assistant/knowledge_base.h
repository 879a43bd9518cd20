// Grounding how-to answers in the product's knowledge base: when a run is held to the
// knowledge base, whether the tool trace holds evidence, and the "Sources:" section of an
// answer. Pure functions of the tool list, the prompt and the trace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/assistant/mcp_client.h"
#include "services/records.h"

namespace ov::services {

inline constexpr std::string_view kKnowledgebaseSearchTool = "knowledgebase_search_articles";
inline constexpr std::string_view kKnowledgebaseArticleTool = "knowledgebase_get_article";

// Added to the conversation of a run held to the knowledge base.
inline constexpr std::string_view kStrictKnowledgePolicy =
    "Strict policy for this user request: "
    "1) Call knowledgebase_search_articles first. "
    "2) If results exist, call knowledgebase_get_article for the best match before answering. "
    "3) Answer only using those tool results. "
    "4) If no article is found, do not provide general guidance; ask a concise follow-up to "
    "refine the search.";

// Sent instead of accepting a reply for which the knowledge base was never asked.
inline constexpr std::string_view kKnowledgebaseReminder =
    "Do not answer yet. You must call knowledgebase_search_articles first for this request.";

// The answer of a run held to the knowledge base that found no article.
inline constexpr std::string_view kKnowledgebaseNotFoundAnswer =
    "I could not find a matching knowledgebase article for this request. Please provide "
    "different keywords (feature name, exact menu label, or workflow name) and I will search "
    "again.";

// A tool of the list whose trimmed name equals `name` under Unicode case folding.
bool hasToolByName(const std::vector<mcpTool>& tools, std::string_view name);

// A how-to question: the trimmed, lower-cased prompt contains one of the English or Spanish
// keywords, also inside a longer word.
bool isKnowledgeBaseQuestion(std::string_view prompt);

// Both knowledge-base tools offered and a how-to question. Decided once per run.
bool decideStrictKnowledgeMode(const std::vector<mcpTool>& tools, std::string_view prompt);

struct KnowledgebaseEvidence {
  bool kbCalled = false;       // a knowledge-base tool was called
  bool kbHasEvidence = false;  // one of its results holds an article or a hit
};

KnowledgebaseEvidence hasKnowledgebaseEvidence(const std::vector<OpenAIToolCall>& trace);

enum class KnowledgebaseGate {
  Remind,    // append the reminder and ask again
  NotFound,  // end with the not-found answer
  Pass,      // accept the reply
};

// The check of a reply without tool calls in a run held to the knowledge base, at the 0-based
// iteration `iteration` (the last one is 9).
KnowledgebaseGate knowledgebaseAnswerGate(const std::vector<OpenAIToolCall>& trace, int iteration);

struct knowledgebaseSource {
  std::string Title;
  std::string URL;
};

// The articles of the trace with a title and a URL, each URL once, in the order met.
std::vector<knowledgebaseSource> extractKnowledgebaseSources(
    const std::vector<OpenAIToolCall>& trace);

// The answer with a "Sources:" section for the trace's articles that it does not cite yet.
std::string ensureKnowledgebaseSourcesInAnswer(std::string_view answer,
                                               const std::vector<OpenAIToolCall>& trace);

}  // namespace ov::services
