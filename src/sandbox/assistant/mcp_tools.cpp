#include "sandbox/assistant/mcp_tools.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/json/writer.h"
#include "platform/text/text.h"
#include "sandbox/assistant/chat_script.h"

namespace ov::sandbox::assistant {
namespace {

// Invented sample articles: plainly not the product's real documentation.
struct Article {
  std::string_view id;
  std::string_view title;
  std::string_view keywords;
  std::string_view content;
};

constexpr std::string_view kArticleBase = "https://help.orvanta.example/articles/";

constexpr std::array<Article, 5> kArticles = {{
    {"kb-101", "How to reschedule a booking", "reschedule move change date time booking",
     "Sample article from ov-sandbox. Open Bookings, select the booking and choose Reschedule. "
     "Pick the new date and time and press Save. Every attendee receives an updated "
     "invitation."},
    {"kb-102", "How to connect a Google calendar", "google calendar connect sync integration",
     "Sample article from ov-sandbox. Go to Settings > Integrations, choose Google Calendar and "
     "press Connect. Sign in with the Google account and allow calendar access. Bookings appear "
     "in the calendar within a minute."},
    {"kb-103", "How to cancel a booking", "cancel delete remove booking",
     "Sample article from ov-sandbox. Open Bookings, select the booking and choose Cancel "
     "booking. Add an optional note for the attendees and confirm. The room is released at "
     "once."},
    {"kb-104", "How to connect a Microsoft 365 calendar",
     "microsoft outlook office 365 calendar connect sync integration",
     "Sample article from ov-sandbox. Go to Settings > Integrations, choose Microsoft 365 and "
     "press Connect. An administrator of the tenant approves the access once."},
    {"kb-105", "How to set up working hours", "working hours setup configure availability",
     "Sample article from ov-sandbox. Open Settings > Working hours, set the days and hours of "
     "each resource and press Save. Bookings outside these hours need an approval."},
}};

// Words that carry no meaning for the search.
constexpr std::array<std::string_view, 16> kStopWords = {
    "how", "the", "and",  "can", "does", "what", "where", "with",
    "for", "you", "your", "my",  "this", "that", "from",  "into"};

std::string articleUrl(const Article& a) {
  return std::string(kArticleBase) + std::string(a.id);
}

std::string encode(const json::Value& v) {
  return json::toString(v).value_or("{}");
}

std::string stringArgument(const json::Object& arguments, std::string_view name) {
  auto it = arguments.find(name);
  return it != arguments.end() && it->second.isString() ? it->second.asString() : std::string();
}

// The query's words, lower-cased; long words are cut to six bytes so "rescheduling" still
// finds "reschedule".
std::vector<std::string> searchStems(std::string_view query) {
  const std::string lowered = text::toLower(query);
  std::vector<std::string> stems;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 3 &&
        std::find(kStopWords.begin(), kStopWords.end(), word) == kStopWords.end()) {
      stems.push_back(word.size() > 6 ? word.substr(0, 6) : word);
    }
    word.clear();
  };
  for (char c : lowered) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || u >= 0x80) {
      word.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return stems;
}

ToolOutput searchArticles(const json::Object& arguments) {
  const std::string query = stringArgument(arguments, "query");
  if (text::trimSpace(query).empty()) return {"The argument \"query\" is required.", true};
  const std::vector<std::string> stems = searchStems(query);
  std::vector<std::pair<int, const Article*>> hits;
  for (const auto& article : kArticles) {
    const std::string haystack =
        text::toLower(std::string(article.title) + " " + std::string(article.keywords) + " " +
                      std::string(article.content));
    int score = 0;
    for (const auto& stem : stems) {
      if (haystack.find(stem) != std::string::npos) ++score;
    }
    // The title says what the article is about: its words count twice.
    for (const auto& stem : stems) {
      if (text::toLower(article.title).find(stem) != std::string::npos) ++score;
    }
    if (score > 0) hits.emplace_back(score, &article);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (hits.size() > 3) hits.resize(3);
  json::Array found;
  for (const auto& [score, article] : hits) {
    found.push_back(json::Value(json::Object{{"id", std::string(article->id)},
                                             {"title", std::string(article->title)},
                                             {"url", articleUrl(*article)}}));
  }
  return {encode(json::Value(json::Object{{"count", static_cast<int>(found.size())},
                                          {"articles", std::move(found)}})),
          false};
}

ToolOutput getArticle(const json::Object& arguments) {
  const std::string id = stringArgument(arguments, "id");
  const std::string url = stringArgument(arguments, "url");
  for (const auto& article : kArticles) {
    if ((!id.empty() && id == article.id) || (!url.empty() && url == articleUrl(article))) {
      return {
          encode(json::Value(json::Object{
              {"article", json::Value(json::Object{{"id", std::string(article.id)},
                                                   {"title", std::string(article.title)},
                                                   {"url", articleUrl(article)},
                                                   {"content", std::string(article.content)}})}})),
          false};
    }
  }
  if (id.empty() && url.empty()) return {"The argument \"id\" is required.", true};
  return {"Article not found: " + (id.empty() ? url : id), true};
}

json::Value objectSchema(json::Object properties, json::Array required) {
  json::Object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema.emplace("required", std::move(required));
  return json::Value(std::move(schema));
}

json::Value stringProperty(std::string_view description) {
  return json::Value(json::Object{{"type", "string"}, {"description", std::string(description)}});
}

constexpr std::string_view kBookings =
    R"({"bookings":[{"id":"bk-1001","title":"Team stand-up","resource":"Room Lisbon",)"
    R"("start":"2026-01-05T09:00:00Z","end":"2026-01-05T09:15:00Z"},)"
    R"({"id":"bk-1002","title":"Customer demo","resource":"Room Porto",)"
    R"("start":"2026-01-05T14:00:00Z","end":"2026-01-05T15:00:00Z"}],)"
    R"("note":"Sample data from ov-sandbox."})";

constexpr std::string_view kProjects =
    R"({"projects":[{"projectNumber":"P-100","projectName":"Office move"},)"
    R"({"projectNumber":"P-200","projectName":"Spring fair"}],)"
    R"("note":"Sample data from ov-sandbox."})";

Error at(const std::string& where, std::string_view what) {
  return Error(where + ": " + std::string(what));
}

}  // namespace

std::vector<McpTool> defaultMcpTools() {
  std::vector<McpTool> tools;
  McpTool search;
  search.name = std::string(kKnowledgeSearchTool);
  search.description =
      "Search the orvanta knowledge base. Returns {count, articles:[{id, title, url}]}.";
  search.inputSchema =
      objectSchema(json::Object{{"query", stringProperty("Words to search the articles for")}},
                   json::Array{json::Value("query")});
  search.compute = searchArticles;
  tools.push_back(std::move(search));

  McpTool article;
  article.name = std::string(kKnowledgeArticleTool);
  article.description = "Read one knowledge-base article by its id. Returns {article}.";
  article.inputSchema =
      objectSchema(json::Object{{"id", stringProperty("The article's id, e.g. kb-101")},
                                {"url", stringProperty("The article's url, instead of the id")}},
                   json::Array{});
  article.compute = getArticle;
  tools.push_back(std::move(article));

  McpTool bookings;
  bookings.name = "list_bookings";
  bookings.description = "List the current user's bookings (sample data).";
  bookings.inputSchema =
      objectSchema(json::Object{{"date", stringProperty("A day, YYYY-MM-DD")}}, json::Array{});
  bookings.fallback = std::string(kBookings);
  tools.push_back(std::move(bookings));

  McpTool projects;
  projects.name = "get_projects";
  projects.description = "List the projects a booking can belong to (sample data).";
  projects.inputSchema = objectSchema(
      json::Object{{"projectName", stringProperty("Part of a project's name")}}, json::Array{});
  projects.fallback = std::string(kProjects);
  tools.push_back(std::move(projects));
  return tools;
}

Result<std::vector<McpTool>> parseMcpTools(const json::Value& tools) {
  if (!tools.isArray()) return tl::unexpected(at("tools", "expected a list"));
  std::vector<McpTool> out;
  for (std::size_t i = 0; i < tools.asArray().size(); ++i) {
    const json::Value& entry = tools.asArray()[i];
    const std::string where = "tools[" + std::to_string(i) + "]";
    if (!entry.isObject()) return tl::unexpected(at(where, "expected an object"));
    McpTool tool;
    const json::Value* name = entry.find("name");
    if (name == nullptr || !name->isString() || name->asString().empty()) {
      return tl::unexpected(at(where + ".name", "expected a non-empty string"));
    }
    tool.name = name->asString();
    for (const auto& earlier : out) {
      if (earlier.name == tool.name) return tl::unexpected(at(where + ".name", "given twice"));
    }
    if (const json::Value* d = entry.find("description"); d && !d->isNull()) {
      if (!d->isString()) return tl::unexpected(at(where + ".description", "expected a string"));
      tool.description = d->asString();
    }
    tool.inputSchema = objectSchema(json::Object{}, json::Array{});
    if (const json::Value* s = entry.find("inputSchema"); s && !s->isNull()) {
      if (!s->isObject()) return tl::unexpected(at(where + ".inputSchema", "expected an object"));
      tool.inputSchema = *s;
    }
    if (const json::Value* d = entry.find("default"); d && !d->isNull()) {
      if (!d->isString()) return tl::unexpected(at(where + ".default", "expected a string"));
      tool.fallback = d->asString();
    }
    if (const json::Value* answers = entry.find("answers"); answers && !answers->isNull()) {
      if (!answers->isArray()) return tl::unexpected(at(where + ".answers", "expected a list"));
      for (std::size_t j = 0; j < answers->asArray().size(); ++j) {
        const json::Value& a = answers->asArray()[j];
        const std::string answerAt = where + ".answers[" + std::to_string(j) + "]";
        if (!a.isObject()) return tl::unexpected(at(answerAt, "expected an object"));
        ToolAnswer answer;
        if (const json::Value* args = a.find("arguments"); args && !args->isNull()) {
          if (!args->isObject()) {
            return tl::unexpected(at(answerAt + ".arguments", "expected an object"));
          }
          answer.arguments = args->asObject();
        }
        const json::Value* t = a.find("text");
        if (t == nullptr || !t->isString()) {
          return tl::unexpected(at(answerAt + ".text", "expected a string"));
        }
        answer.output.text = t->asString();
        if (const json::Value* e = a.find("isError"); e && !e->isNull()) {
          if (!e->isBool()) return tl::unexpected(at(answerAt + ".isError", "expected a boolean"));
          answer.output.isError = e->asBool();
        }
        tool.answers.push_back(std::move(answer));
      }
    }
    out.push_back(std::move(tool));
  }
  return out;
}

ToolOutput answerToolCall(const McpTool& tool, const json::Object& arguments) {
  if (tool.compute) return tool.compute(arguments);
  for (const auto& answer : tool.answers) {
    const bool all =
        std::all_of(answer.arguments.begin(), answer.arguments.end(), [&](const auto& wanted) {
          auto it = arguments.find(wanted.first);
          return it != arguments.end() && it->second == wanted.second;
        });
    if (all) return answer.output;
  }
  if (tool.fallback) return {*tool.fallback, false};
  return {"ov-sandbox: no answer of the tool '" + tool.name + "' matches these arguments.", true};
}

}  // namespace ov::sandbox::assistant
