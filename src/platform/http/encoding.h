// URL and form encodings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::http {

// One path segment: ASCII letters and digits, "-", ".", "_", "~" and "@" stay, every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string urlEncode(std::string_view segment);

// Query-component encoding (application/x-www-form-urlencoded rules: space as "+").
std::string queryEscape(std::string_view s);

// "a=1&b=2" with each name and value form-encoded, fields in the order given.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace ov::http
