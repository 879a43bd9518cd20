// The "to" text of Graph mail sending, turned into Graph recipient objects.
#pragma once

#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::services {

// Recipients separated by commas or semicolons, each a bare address or a display name with an
// address in angle brackets. Gives one object per recipient, in order: "address" and, only when
// there is a display name, "name", both trimmed of white space. When the list as a whole does
// not parse, the entries are taken one by one (split at every comma), skipping empty ones and
// empty placeholders such as "<>"; an entry that is neither an address nor a placeholder is an
// error naming it.
Result<json::Array> parseMSGraphRecipients(std::string_view recipientList);

// Whether one entry is an empty placeholder: nothing but white space, or angle brackets with
// nothing but white space between them ("<>", "Name <  >").
bool isEmptyMSGraphRecipient(std::string_view raw);

}  // namespace ov::services
