#include "cli/command.h"

#include "platform/json/reader.h"
#include "platform/text/text.h"

namespace ov::cli {
namespace {

// "service" and "action" take a string; null leaves the field empty.
Result<void> decodeName(json::Value& value, const char* field, std::string& into) {
  if (value.isNull()) {
    into.clear();
  } else if (value.isString()) {
    into = std::move(value.asString());
  } else {
    return fail(std::string("cannot decode ") + json::typeName(value.type()) + " into field " +
                field + " of type string");
  }
  return {};
}

}  // namespace

Result<Command> decodeCommand(std::string_view payload) {
  auto members = json::parseRawMembers(payload);
  if (!members) {
    // Not an object: null is an empty command, any other valid value is the wrong type.
    auto whole = json::parse(payload);
    if (!whole) return tl::unexpected(whole.error());
    if (whole->isNull()) return Command{};
    return fail(std::string("cannot decode ") + json::typeName(whole->type()) +
                " into a command object");
  }
  Command command;
  for (auto& member : *members) {
    if (text::equalFold(member.name, "service")) {
      if (auto ok = decodeName(member.value, "service", command.Service); !ok) {
        return tl::unexpected(ok.error());
      }
    } else if (text::equalFold(member.name, "action")) {
      if (auto ok = decodeName(member.value, "action", command.Action); !ok) {
        return tl::unexpected(ok.error());
      }
    } else if (text::equalFold(member.name, "data")) {
      command.Data = std::move(member.value);
    }
  }
  return command;
}

}  // namespace ov::cli
