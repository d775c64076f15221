#include "redblacktree/redblacktree.h"

#include <algorithm>
#include <cstring>

namespace ostrel::redblacktree {

int StringComparator(std::string_view a, std::string_view b) noexcept {
  std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    // memcmp compares as unsigned char, which is the byte order wanted here.
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace ostrel::redblacktree
