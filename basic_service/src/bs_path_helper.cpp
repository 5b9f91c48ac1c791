// Path functions. BaseName and BaseDir run the POSIX functions on a private
// copy of the path as long as the path itself, up to its first zero byte.
#include "bs_path_helper.h"

#include <libgen.h>

#include <cstring>
#include <vector>

namespace bs {
namespace path_helper {

std::string CombinePath(const std::string& path1, const std::string& path2, const std::string& sep) {
  if (path1.empty()) return path2;
  if (path2.empty()) return path1;
  const char sep_char = sep.c_str()[0];
  const bool tail = path1.back() == sep_char;
  const bool head = path2.front() == sep_char;
  if (tail && head) return path1.substr(0, path1.size() - 1) + path2;
  if (tail || head) return path1 + path2;
  return path1 + sep + path2;
}

namespace {
std::vector<char> Buffer(const std::string& fname) {
  const char* text = fname.c_str();
  return std::vector<char>(text, text + strlen(text) + 1);
}
}  // namespace

std::string BaseName(const std::string& fname, const std::string& /*sep*/) {
  std::vector<char> buf = Buffer(fname);
  return std::string(basename(buf.data()));
}

std::string BaseDir(const std::string& fname, const std::string& /*sep*/) {
  std::vector<char> buf = Buffer(fname);
  return std::string(dirname(buf.data()));
}

std::string FormartPath(const std::string& /*path*/, const std::string& /*sep*/) {
  return std::string();
}

}  // namespace path_helper
}  // namespace bs
