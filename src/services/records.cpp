#include "services/records.h"

#include "platform/json/writer.h"

namespace ov::services {
namespace {

// Writes `,"name":` (or `{"name":` for the first member) in one place so that every record
// follows the same compact layout.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  void name(const char* n) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::writeString(out_, n);
    out_.push_back(':');
  }
  void boolean(const char* n, bool b) {
    name(n);
    out_ += b ? "true" : "false";
  }
  void string(const char* n, const std::string& s) {
    name(n);
    json::writeString(out_, s);
  }
  void stringIfSet(const char* n, const std::string& s) {
    if (!s.empty()) string(n, s);
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename R>
Result<void> encodeEventLike(std::string& out, const R& r) {
  ObjectWriter w(out);
  w.boolean("success", r.Success);
  w.string("message", r.Message);
  if (r.Answer) {
    w.name("answer");
    if (auto ok = json::write(out, *r.Answer); !ok) return ok;
  }
  w.close();
  return {};
}

template <typename R>
Result<void> encodeBatchLike(std::string& out, const R& r) {
  ObjectWriter w(out);
  w.boolean("success", r.Success);
  w.stringIfSet("message", r.Message);
  if (!r.Answer.empty()) {
    w.name("answer");
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : r.Answer) {
      if (!first) out.push_back(',');
      first = false;
      json::writeString(out, key);
      out.push_back(':');
      if (auto ok = json::write(out, value); !ok) return ok;
    }
    out.push_back('}');
  }
  w.close();
  return {};
}

template <typename R>
Result<void> encodeSendLike(std::string& out, const R& r) {
  ObjectWriter w(out);
  w.boolean("success", r.Success);
  w.stringIfSet("message", r.Message);
  w.close();
  return {};
}

void encodeToolCall(std::string& out, const OpenAIToolCall& c) {
  ObjectWriter w(out);
  w.name("iteration");
  json::writeInteger(out, c.Iteration);
  w.string("name", c.Name);
  w.stringIfSet("arguments", c.Arguments);
  w.stringIfSet("response", c.Response);
  w.close();
}

void encodeToolInfo(std::string& out, const MCPToolInfo& t) {
  ObjectWriter w(out);
  w.string("name", t.Name);
  w.string("description", t.Description);
  w.close();
}

template <typename T, typename F>
void encodeList(std::string& out, const std::vector<T>& items, F encodeItem) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    encodeItem(out, items[i]);
  }
  out.push_back(']');
}

Result<void> encodeOpenAI(std::string& out, const OpenAIResult& r) {
  ObjectWriter w(out);
  w.boolean("success", r.Success);
  w.stringIfSet("message", r.Message);
  w.stringIfSet("answer", r.Answer);
  if (!r.ToolTrace.empty()) {
    w.name("toolTrace");
    encodeList(out, r.ToolTrace, encodeToolCall);
  }
  if (!r.MCPTools.empty()) {
    w.name("mcpTools");
    encodeList(out, r.MCPTools, encodeToolInfo);
  }
  w.close();
  return {};
}

struct Encoder {
  std::string& out;
  Result<void> operator()(const EventResult& r) const { return encodeEventLike(out, r); }
  Result<void> operator()(const MSGraphEventResult& r) const { return encodeEventLike(out, r); }
  Result<void> operator()(const BatchGetEventResult& r) const { return encodeBatchLike(out, r); }
  Result<void> operator()(const MSGraphBatchGetEventResult& r) const {
    return encodeBatchLike(out, r);
  }
  Result<void> operator()(const SendResult& r) const { return encodeSendLike(out, r); }
  Result<void> operator()(const MSGraphMailResult& r) const { return encodeSendLike(out, r); }
  Result<void> operator()(const OpenAIResult& r) const { return encodeOpenAI(out, r); }
};

}  // namespace

Result<void> encodeRecord(std::string& out, const ResultRecord& record) {
  return std::visit(Encoder{out}, record);
}

}  // namespace ov::services
