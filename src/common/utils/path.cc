/*
 * Path helpers that work on the text alone, except IsExistsPath, which asks stat. CleanPath splits
 * on "/", drops empty and "." parts and resolves ".." against the previous kept part. JoinPath
 * builds on CleanPath.
 */
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/utils/utils.h"

namespace ostrel::utils {

bool IsExistsPath(const std::string& pa) {
  struct stat st {};
  if (::stat(pa.c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A ".." cancels a preceding real part. At the root it is dropped, so "/../a" gives "/a". In a
    // relative path it is kept, so "../../a" stays as it is.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty inputs give an empty string, not ".".
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace ostrel::utils
