#include "config/common.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ext/path.h"

namespace ostrel::config {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  std::string dir = std::string(home ? home : "") + "/.Calvex/";
  if (!ext::IsExistsPath(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Owner-only: the directory holds the sealed credentials.
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  return dir;
}

}  // namespace ostrel::config
