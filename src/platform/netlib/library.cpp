#include "platform/netlib/library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

// The installed library's folder under the prefix, as the build installs it.
#ifndef OV_NETWORK_LIBRARY_DIR
#define OV_NETWORK_LIBRARY_DIR "lib/ov-cli"
#endif

namespace ov::netlib {
namespace {

constexpr std::string_view kMissing = "ov-cli's network library is missing; looked for ";
constexpr std::string_view kNotLoaded = "ov-cli's network library cannot be loaded: ";

// The running program's own file, with every link resolved by the kernel.
Result<std::string> ownPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
    return fail(std::string(kNotLoaded) + "the program's own path is unknown (/proc/self/exe)");
  }
  path.resize(static_cast<std::size_t>(n));
  return path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> candidatePaths(std::string_view exe) {
  const std::filesystem::path dir = std::filesystem::path(exe).parent_path();
  return {(dir / ".." / OV_NETWORK_LIBRARY_DIR / kFileName).lexically_normal().string(),
          (dir / kFileName).lexically_normal().string()};
}

Result<void*> open() {
  auto exe = ownPath();
  if (!exe) return tl::unexpected(exe.error());
  const auto candidates = candidatePaths(*exe);
  for (const auto& path : candidates) {
    if (!exists(path)) continue;
    // Every symbol bound now: a library that lacks one fails here, not in the middle of a
    // request. Local: its symbols serve only the lookups below.
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* why = ::dlerror();
    return fail(std::string(kNotLoaded) + (why != nullptr ? why : path));
  }
  std::string text(kMissing);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) text += i + 1 == candidates.size() ? " and " : ", ";
    text += candidates[i];
  }
  return fail(std::move(text));
}

}  // namespace ov::netlib
