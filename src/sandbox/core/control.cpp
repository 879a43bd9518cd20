#include "sandbox/core/control.h"

#include <system_error>

#include "platform/text/ascii.h"
#include "sandbox/core/service.h"

namespace ov::sandbox {
namespace {

constexpr std::size_t kMaxFilterValue = 4096;

bool pathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') {
    pattern.remove_suffix(1);
    return path.substr(0, pattern.size()) == pattern;
  }
  return pattern == path;
}

// A name at the top of the state folder that the running sandbox owns.
bool ownName(const std::filesystem::path& name) {
  const std::string n = name.string();
  return n == kCaFolder || n == kLockFile || n == kJournalFile;
}

std::string_view stringMember(const json::Value& line, std::string_view name) {
  const json::Value* v = line.isObject() ? line.find(name) : nullptr;
  return v != nullptr && v->isString() ? std::string_view(v->asString()) : std::string_view();
}

}  // namespace

Result<JournalFilter> parseJournalFilter(std::string_view query) {
  JournalFilter filter;
  bool seen[3] = {false, false, false};
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return fail("the query holds a broken percent escape");
    std::string* target = nullptr;
    int index = 0;
    if (*name == "host") {
      target = &filter.host;
      index = 0;
    } else if (*name == "method") {
      target = &filter.method;
      index = 1;
    } else if (*name == "path") {
      target = &filter.path;
      index = 2;
    } else {
      const std::string shown = name->size() > 64 ? name->substr(0, 64) + "..." : *name;
      return fail("unknown filter \"" + shown +
                  "\": the journal is filtered by host, method and path");
    }
    if (seen[index]) return fail("the filter \"" + *name + "\" is given more than once");
    if (value->size() > kMaxFilterValue) return fail("the filter \"" + *name + "\" is too long");
    seen[index] = true;
    *target = std::move(*value);
  }
  return filter;
}

bool journalLineMatches(const JournalFilter& filter, const json::Value& line) {
  if (!filter.host.empty() && !text::equalFoldAscii(filter.host, stringMember(line, "host"))) {
    return false;
  }
  if (!filter.method.empty() &&
      !text::equalFoldAscii(filter.method, stringMember(line, "method"))) {
    return false;
  }
  const std::string_view target = stringMember(line, "target");
  return pathMatches(filter.path, target.substr(0, target.find('?')));
}

bool isJsonContentType(std::string_view contentType) {
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  std::size_t begin = 0, end = type.size();
  while (begin < end && (type[begin] == ' ' || type[begin] == '\t')) ++begin;
  while (end > begin && (type[end - 1] == ' ' || type[end - 1] == '\t')) --end;
  return text::equalFoldAscii(type.substr(begin, end - begin), "application/json");
}

Result<void> emptyStateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (ownName(it->path().filename())) continue;
    std::filesystem::remove_all(it->path(), ec);
    if (ec) return fail("reset " + it->path().string() + ": " + ec.message());
  }
  return {};
}

Result<std::size_t> copyIntoStateFolder(const std::filesystem::path& fixture,
                                        const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(fixture, ec))) {
    return fail("no folder at " + fixture.string());
  }
  std::size_t files = 0;
  fs::recursive_directory_iterator it(fixture, fs::directory_options::none, ec);
  if (ec) return fail("read " + fixture.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("read " + fixture.string() + ": " + ec.message());
    const fs::path relative = it->path().lexically_relative(fixture);
    if (it.depth() == 0 && ownName(relative)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status(ec);
    if (ec) return fail("read " + it->path().string() + ": " + ec.message());
    const fs::path target = dir / relative;
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
      if (ec) return fail("create " + target.string() + ": " + ec.message());
    } else if (fs::is_regular_file(status)) {
      fs::create_directories(target.parent_path(), ec);
      if (!ec) fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("copy " + it->path().string() + ": " + ec.message());
      ++files;
    }
    // Links and special files are not state: left out, so nothing outside the fixture is read.
  }
  return files;
}

}  // namespace ov::sandbox
