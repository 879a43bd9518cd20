#include "services/msgraph/recipients.h"

#include <string>
#include <vector>

#include "platform/mime/address.h"
#include "platform/text/text.h"

namespace ov::services {
namespace {

// The fallback when the whole list does not parse: one entry at a time, split at every comma
// whether or not it stands inside quotes or brackets.
Result<std::vector<mime::Address>> parseEntries(std::string_view normalized,
                                                const Error& listError) {
  std::vector<mime::Address> parsed;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t comma = normalized.find(',', start);
    if (comma == std::string_view::npos) comma = normalized.size();
    const std::string_view part = text::trimSpace(normalized.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    auto address = mime::parseAddress(part);
    if (address) {
      if (!text::trimSpace(address->address).empty()) parsed.push_back(std::move(*address));
    } else if (!isEmptyMSGraphRecipient(part)) {
      return fail("invalid recipient " + text::quote(part) + ": " + address.error().text);
    }
  }
  if (parsed.empty()) return wrap("invalid recipient list: ", listError);
  return parsed;
}

}  // namespace

Result<json::Array> parseMSGraphRecipients(std::string_view recipientList) {
  const std::string_view trimmed = text::trimSpace(recipientList);
  if (trimmed.empty()) return fail("to is required");
  std::string normalized(trimmed);
  for (char& c : normalized) {
    if (c == ';') c = ',';
  }

  auto addresses = mime::parseAddressList(normalized);
  if (!addresses) {
    auto entries = parseEntries(normalized, addresses.error());
    if (!entries) return tl::unexpected(entries.error());
    addresses = std::move(*entries);
  }

  json::Array recipients;
  recipients.reserve(addresses->size());
  for (const auto& address : *addresses) {
    const std::string_view email = text::trimSpace(address.address);
    if (email.empty()) continue;
    json::Object recipient{{"address", json::Value(email)}};
    if (const std::string_view name = text::trimSpace(address.name); !name.empty()) {
      recipient.emplace("name", json::Value(name));
    }
    recipients.emplace_back(std::move(recipient));
  }
  if (recipients.empty()) return fail("invalid recipient list: no valid email addresses found");
  return recipients;
}

bool isEmptyMSGraphRecipient(std::string_view raw) {
  const std::string_view trimmed = text::trimSpace(raw);
  if (trimmed.empty()) return true;
  const std::size_t start = trimmed.find('<');
  const std::size_t end = trimmed.rfind('>');
  if (start == std::string_view::npos || end == std::string_view::npos || start >= end) {
    return false;
  }
  return text::trimSpace(trimmed.substr(start + 1, end - start - 1)).empty();
}

}  // namespace ov::services
