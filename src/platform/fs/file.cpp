#include "platform/fs/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace ov::fs {
namespace {

std::string reason(int err) {
  std::string text = std::generic_category().message(err);
  // The system's texts start with a capital ("No such file or directory"); error texts here
  // are lower-case sentences.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return fail("open " + path.substr(0, path.find('\0')) + ": invalid argument");
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + reason(errno ? errno : ENOENT));
  std::string bytes;
  // A directory opens on some systems but cannot be read; the read fails with EISDIR.
  char buffer[65536];
  while (true) {
    errno = 0;
    in.read(buffer, sizeof buffer);
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
    if (!in) return fail("read " + path + ": " + reason(errno ? errno : EIO));
  }
  return bytes;
}

std::string_view baseName(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace ov::fs
