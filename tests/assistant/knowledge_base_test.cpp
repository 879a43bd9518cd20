// The knowledge-base rules are pure functions of the tool list, the prompt and the trace, so
// they are checked as tables of cases.
#include "services/assistant/knowledge_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ov::services;

// Builds tools that differ in nothing but their name, so a case can turn only on the name. The
// names are taken by value because each one is moved into its tool.
std::vector<mcpTool> toolsNamed(std::vector<std::string> names) {
  std::vector<mcpTool> tools;
  for (auto& n : names) tools.push_back(mcpTool{std::move(n), "", {}});
  return tools;
}

// Fixes the iteration at 1 and the arguments at an empty object, so that only the tool name and
// its output vary between the traces.
OpenAIToolCall traced(std::string name, std::string response) {
  return OpenAIToolCall{1, std::move(name), "{}", std::move(response)};
}

// The plain spellings of the two tool names. The cases below change their case and the white space
// around them to probe the matching.
const std::string kSearch = "knowledgebase_search_articles";
const std::string kArticle = "knowledgebase_get_article";

// The whole name has to match once it is trimmed and folded. A longer name that merely starts with
// the wanted one, such as the one ending in _v2, is a different tool, and an empty tool list finds
// nothing.
TEST(KnowledgeBase, ToolNamesMatchTrimmedAndCaseFolded) {
  struct Case {
    std::vector<std::string> names;
    std::string wanted;
    bool found;
  };
  const std::vector<Case> cases = {
      {{" KnowledgeBase_Search_Articles "}, kSearch, true},
      {{"KNOWLEDGEBASE_GET_ARTICLE"}, kArticle, true},
      {{"knowledgebase_search_articles_v2"}, kSearch, false},
      {{"\u00a0knowledgebase_get_article\u2003"}, kArticle, true},  // Unicode white space
      // The Kelvin sign folds to k: case folding, not ASCII lower-casing.
      {{"\u212Anowledgebase_get_article"}, kArticle, true},
      {{}, kSearch, false},
  };
  for (const auto& c : cases) {
    // The label reads the first name only after the check for an empty list, because the last case
    // has no names at all.
    EXPECT_EQ(hasToolByName(toolsNamed(c.names), c.wanted), c.found)
        << (c.names.empty() ? "<none>" : c.names[0]);
  }
}

// The key phrases are looked for anywhere in the lower-cased prompt, without regard to word
// borders. So "kb" inside "kbps" counts, while "howto" does not, because the phrase has a space. A
// prompt that is empty or blank is no question.
TEST(KnowledgeBase, HowToQuestions) {
  struct Case {
    std::string prompt;
    bool howTo;
  };
  const std::vector<Case> cases = {
      {"How To export a report?", true},
      {"¿Cómo configuro el calendario?", true},
      {"¿CÓMO configuro?", true},      // Unicode lower-casing of Ó
      {"show my kbps figures", true},  // "kb" inside a word
      {"Where Is the booking list", true},
      {"set up a room", true},
      {"SETUP", true},
      {"Guía rápida", true},
      {"   ", false},
      {"", false},
      {"book room 4 tomorrow", false},
      {"howto", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKnowledgeBaseQuestion(c.prompt), c.howTo) << c.prompt;
}

// Strict mode is the conjunction of three conditions. The first check meets all of them, and each
// of the other three takes exactly one away.
TEST(KnowledgeBase, StrictModeNeedsBothToolsAndAHowToQuestion) {
  // The padded and upper-case names show that strict mode finds its tools by the same tolerant
  // matching as hasToolByName.
  const auto both =
      toolsNamed({"get_projects", " KnowledgeBase_Search_Articles ", "KNOWLEDGEBASE_GET_ARTICLE"});
  EXPECT_TRUE(decideStrictKnowledgeMode(both, "how to export?"));
  EXPECT_FALSE(decideStrictKnowledgeMode(both, "book room 4"));
  EXPECT_FALSE(decideStrictKnowledgeMode(toolsNamed({kSearch}), "how to export?"));
  EXPECT_FALSE(decideStrictKnowledgeMode(toolsNamed({kArticle}), "how to export?"));
}

// Pins the texts character by character. Adjacent literals join with nothing between them, so the
// blank at the end of each piece is part of the text.
TEST(KnowledgeBase, PolicyTexts) {
  EXPECT_EQ(kStrictKnowledgePolicy,
            "Strict policy for this user request: 1) Call knowledgebase_search_articles first. 2) "
            "If results exist, call knowledgebase_get_article for the best match before "
            "answering. 3) Answer only using those tool results. 4) If no article is found, do "
            "not provide general guidance; ask a concise follow-up to refine the search.");
  EXPECT_EQ(kKnowledgebaseReminder,
            "Do not answer yet. You must call knowledgebase_search_articles first for this "
            "request.");
  EXPECT_EQ(kKnowledgebaseNotFoundAnswer,
            "I could not find a matching knowledgebase article for this request. Please provide "
            "different keywords (feature name, exact menu label, or workflow name) and I will "
            "search again.");
}

// Without any knowledge-base call the gate reminds while iterations remain and passes at the last
// one. With a call but no evidence it gives NotFound at every index tested, and with evidence it
// passes.
TEST(KnowledgeBase, EvidenceAndTheAnswerGate) {
  using Gate = KnowledgebaseGate;
  struct Case {
    const char* name;
    std::vector<OpenAIToolCall> trace;
    bool called;
    bool evidence;
    Gate early;  // at iteration index 0
    Gate last;   // at iteration index 9
  };
  // A search gives evidence through a numeric count above zero or a non-empty article list: 0.5 is
  // enough, the string "2" is not, and one empty article object is. An article fetch needs only
  // output that is not blank, so even an error report counts. Evidence found once is not undone by
  // a later search with no hits.
  const std::vector<Case> cases = {
      {"empty trace", {}, false, false, Gate::Remind, Gate::Pass},
      {"other tools only",
       {traced("get_projects", "{\"count\":3}")},
       false,
       false,
       Gate::Remind,
       Gate::Pass},
      {"search without hits",
       {traced(kSearch, "{\"count\":0,\"articles\":[]}")},
       true,
       false,
       Gate::NotFound,
       Gate::NotFound},
      {"count as a string",
       {traced(kSearch, "{\"count\":\"2\"}")},
       true,
       false,
       Gate::NotFound,
       Gate::NotFound},
      {"count above zero",
       {traced(kSearch, "{\"count\":0.5}")},
       true,
       true,
       Gate::Pass,
       Gate::Pass},
      {"an empty article object",
       {traced(kSearch, "{\"articles\":[{}]}")},
       true,
       true,
       Gate::Pass,
       Gate::Pass},
      {"search output not JSON",
       {traced(kSearch, "no hits")},
       true,
       false,
       Gate::NotFound,
       Gate::NotFound},
      {"name lower-cased then trimmed",
       {traced(" KNOWLEDGEBASE_SEARCH_ARTICLES\t", "{\"count\":1}")},
       true,
       true,
       Gate::Pass,
       Gate::Pass},
      {"article output of any text",
       {traced(kArticle, "{\"isError\":true,\"errorMessage\":\"gone\"}")},
       true,
       true,
       Gate::Pass,
       Gate::Pass},
      {"blank article output",
       {traced(kArticle, " \n")},
       true,
       false,
       Gate::NotFound,
       Gate::NotFound},
      {"evidence stays found",
       {traced(kSearch, "{\"count\":2}"), traced(kSearch, "{\"count\":0}")},
       true,
       true,
       Gate::Pass,
       Gate::Pass},
  };
  for (const auto& c : cases) {
    const auto found = hasKnowledgebaseEvidence(c.trace);
    EXPECT_EQ(found.kbCalled, c.called) << c.name;
    EXPECT_EQ(found.kbHasEvidence, c.evidence) << c.name;
    EXPECT_EQ(knowledgebaseAnswerGate(c.trace, 0), c.early) << c.name;
    // Indexes 8 and 9 are the two sides of the border. A trace without knowledge-base calls still
    // gets a reminder at 8, but at 9, the tenth iteration, it passes.
    EXPECT_EQ(knowledgebaseAnswerGate(c.trace, 8), c.early) << c.name;
    EXPECT_EQ(knowledgebaseAnswerGate(c.trace, 9), c.last) << c.name;
  }
}

// Writes the output of a search with n hits numbered upwards from firstId. For example,
// articles(2, 10) has a count of 2 and the pairs T10 with kb-10 and T11 with kb-11.
std::string articles(int n, int firstId = 1) {
  std::string out = "{\"count\":" + std::to_string(n) + ",\"articles\":[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "{\"title\":\"T" + std::to_string(firstId + i) + "\",\"url\":\"kb-" +
           std::to_string(firstId + i) + "\"}";
  }
  return out + "]}";
}

// Flattens the list into one text, so that a single comparison checks titles, urls, order and
// number together. An empty list becomes an empty text.
std::string describe(const std::vector<knowledgebaseSource>& sources) {
  std::string out;
  for (const auto& s : sources) out += s.Title + "=" + s.URL + ";";
  return out;
}

TEST(KnowledgeBase, SourcesFromTheTrace) {
  struct Case {
    const char* name;
    std::vector<OpenAIToolCall> trace;
    std::string sources;
  };
  // The limit of five is tested after a search hit has been added, and article fetches do not test
  // it. Four hits and two fetches therefore give six sources, and the following search still adds
  // T10 before it stops, which makes seven and leaves T11 out. A hit needs a title and a url that
  // are both non-empty strings, and the url is trimmed.
  const std::vector<Case> cases = {
      {"seven hits give five",
       {traced(kSearch, articles(7))},
       "T1=kb-1;T2=kb-2;T3=kb-3;T4=kb-4;T5=kb-5;"},
      {"a hit without url does not count",
       {traced(kSearch,
               "{\"articles\":[{\"title\":\"A\"},{\"title\":\"B\",\"url\":\" kb-b \"},1,"
               "{\"title\":\"\",\"url\":\"kb-c\"},{\"title\":5,\"url\":\"kb-d\"}]}")},
       "B=kb-b;"},
      {"same url twice keeps the first title",
       {traced(kArticle, "{\"article\":{\"title\":\"First\",\"url\":\"kb-1\"}}"),
        traced(kSearch, "{\"articles\":[{\"title\":\"Second\",\"url\":\"kb-1\"}]}")},
       "First=kb-1;"},
      {"urls compare with case",
       {traced(kSearch,
               "{\"articles\":[{\"title\":\"a\",\"url\":\"KB\"},"
               "{\"title\":\"b\",\"url\":\"kb\"}]}")},
       "a=KB;b=kb;"},
      {"a search stops the extraction at five",
       {traced(kArticle, "{\"article\":{\"title\":\"A1\",\"url\":\"a1\"}}"),
        traced(kSearch, articles(6)),
        traced(kArticle, "{\"article\":{\"title\":\"A2\",\"url\":\"a2\"}}")},
       "A1=a1;T1=kb-1;T2=kb-2;T3=kb-3;T4=kb-4;"},
      {"article fetches are not cut at five",
       {traced(kSearch, articles(4)),
        traced(kArticle, "{\"article\":{\"title\":\"A1\",\"url\":\"a1\"}}"),
        traced(kArticle, "{\"article\":{\"title\":\"A2\",\"url\":\"a2\"}}"),
        traced(kSearch, articles(2, 10))},
       // The next search offer after that ends the extraction at once.
       "T1=kb-1;T2=kb-2;T3=kb-3;T4=kb-4;A1=a1;A2=a2;T10=kb-10;"},
      {"other tools and broken outputs are skipped",
       {traced("get_projects", articles(1)), traced(kSearch, "not json"),
        traced(kArticle, "{\"article\":[]}"), traced(kSearch, "[]")},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(extractKnowledgebaseSources(c.trace)), c.sources) << c.name;
  }
}

// A source whose url already occurs in the answer is not added again. When nothing is left to add,
// the answer comes back untouched, with its trailing blank.
TEST(KnowledgeBase, SourcesSectionOfTheAnswer) {
  const std::vector<OpenAIToolCall> one = {
      traced(kArticle, "{\"article\":{\"title\":\"Users Guide\",\"url\":\"kb-17\"}}")};
  const std::vector<OpenAIToolCall> two = {traced(kSearch, articles(2))};
  struct Case {
    const char* name;
    std::string answer;
    std::vector<OpenAIToolCall> trace;
    std::string expected;
  };
  // Trimming happens only when something is appended, and it stops at the first character that is
  // neither a blank nor a line feed. In "Done.\t\r\n \n" the last three characters go and the
  // carriage return stays. An existing heading is recognised in any case and gets no second one,
  // so with T1 already cited only T2 follows.
  const std::vector<Case> cases = {
      {"heading added", "Open Settings. ", one,
       "Open Settings.\n\nSources:\n- [Users Guide](kb-17)"},
      {"already cited", "Open Settings (kb-17). ", one, "Open Settings (kb-17). "},
      {"no sources", "Open Settings. ", {}, "Open Settings. "},
      {"heading present in another case", "Steps.\nSOURCES:\n- [T1](kb-1)\n", two,
       "Steps.\nSOURCES:\n- [T1](kb-1)\n\n- [T2](kb-2)"},
      {"only blanks and line feeds are trimmed", "Done.\t\r\n \n", one,
       "Done.\t\r\n\nSources:\n- [Users Guide](kb-17)"},
      {"empty answer", "", one, "\n\nSources:\n- [Users Guide](kb-17)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensureKnowledgebaseSourcesInAnswer(c.answer, c.trace), c.expected) << c.name;
  }
}

}  // namespace
