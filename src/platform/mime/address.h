// Mail addresses in the form of RFC 5322 (address lists, single mailboxes), with UTF-8 allowed
// wherever RFC 6532 allows it, and RFC 2047 encoded words in display names.
//
// What is accepted:
// - addr-spec: a local part that is a dot-atom or a quoted string, "@", a domain that is a
//   dot-atom or a domain literal ("[192.0.2.1]"). Comments and white space may stand around
//   each of the three parts. Text without "@" is never an address.
// - name-addr: an optional display name of atoms and quoted strings, then "<" addr-spec ">".
//   Periods may stand in a display name ("John Q. Public"), as old mail programs wrote them.
// - Comments, nested to any depth, wherever white space may stand; they are skipped and never
//   become a name, not even after a bare addr-spec ("ann@x.org (Ann)" has no name): a comment
//   is free text ("(work)", "(via list)") that a recipient's name should not carry.
// - White space is space and tab, and a line break (CR LF) only when space or tab follows it
//   (folding); the line break itself is dropped.
// - Encoded words are decoded in display names where they form a whole atom (see
//   word_decoder.h for charsets); inside quoted strings they stay as written, since there they
//   are literal text.
// - In a list, empty elements ("a@x.org,,b@y.org", a trailing comma) are skipped: receivers of
//   mail have always had to accept them, and refusing them gains nothing. A list needs at least
//   one address.
//
// What is refused, with an error: group syntax ("undisclosed-recipients:;", "team: a@x.org;"),
// since a group is not a mailbox one can send to; the other obsolete forms (source routes
// "<@relay:ann@x.org>", white space or comments around the periods of a local part or domain,
// quoted strings mixed with atoms in a local part, control characters in quoted strings and
// comments); empty, leading, trailing or doubled periods in a dot-atom; bytes that are not
// valid UTF-8.
//
// The address comes out in one plain form: a quoted local part loses its quotes when its text is
// a dot-atom, and is otherwise quoted again with a backslash before each quotation mark and
// backslash; comments and white space are left out. The name is UTF-8 with quoted strings
// unescaped, comments removed, words set apart by one space and encoded words decoded; it is
// empty when there is no display name. The parse never recurses, so nesting depth costs no
// stack, and takes time linear in the length of the text.
//
// Errors are lower-case texts beginning "mail: ", for example "mail: missing @ in addr-spec".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ov::mime {

struct Address {
  std::string name;
  std::string address;

  bool operator==(const Address&) const = default;
};

// A comma-separated list of one or more addresses.
Result<std::vector<Address>> parseAddressList(std::string_view text);

// Exactly one address, with nothing but white space and comments around it.
Result<Address> parseAddress(std::string_view text);

}  // namespace ov::mime
