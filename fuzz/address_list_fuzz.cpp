// The address parser and the Graph recipient parsing on top of it: any bytes give addresses or
// an error, never a crash. What parses is a real address with UTF-8 text, in a form that reads
// back to the same address and name, and the two entry points agree on a single address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mime/address.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"
#include "services/msgraph/recipients.h"

namespace {

using ov::mime::Address;

void check(bool ok) {
  if (!ok) std::abort();
}

// The name as a quoted string, or nothing when it holds a character a quoted string cannot.
bool quoteName(const std::string& name, std::string& out) {
  out = "\"";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return true;
}

void checkAddress(const Address& a) {
  check(a.address.find('@') != std::string::npos);
  check(ov::text::isValidUtf8(a.address));
  check(ov::text::isValidUtf8(a.name));
  // The plain form of the address reads back unchanged.
  const auto again = ov::mime::parseAddress("<" + a.address + ">");
  check(again && again->address == a.address && again->name.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto one = ov::mime::parseAddress(text);
  const auto list = ov::mime::parseAddressList(text);
  if (one) {
    checkAddress(*one);
    check(list && list->size() == 1 && (*list)[0] == *one);
  }
  if (list) {
    check(!list->empty());
    // Written out again, with every name quoted, the list reads back the same.
    std::string written;
    bool quotable = true;
    for (const auto& a : *list) {
      checkAddress(a);
      std::string quoted;
      quotable = quotable && quoteName(a.name, quoted);
      if (!written.empty()) written += ", ";
      written += quoted + " <" + a.address + ">";
    }
    if (quotable) {
      const auto again = ov::mime::parseAddressList(written);
      check(again && *again == *list);
    }
  }

  const auto recipients = ov::services::parseMSGraphRecipients(text);
  if (recipients) {
    check(!recipients->empty());
    for (const auto& r : *recipients) {
      const auto* address = r.find("address");
      check(address && address->isString());
      check(address->asString().find('@') != std::string::npos);
      check(ov::text::trimSpace(address->asString()) == address->asString());
      if (const auto* name = r.find("name")) {
        check(name->isString() && !name->asString().empty());
        check(ov::text::trimSpace(name->asString()) == name->asString());
      }
    }
  } else {
    check(!recipients.error().text.empty());
  }
  return 0;
}
