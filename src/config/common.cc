/*
 * Builds the per-user state directory from the compile-time platform name and its home variable.
 * HomeDir passes the process environment to the pure HomeDirFor, then creates the directory chain
 * when stat finds nothing there.
 */
#include "config/common.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>

namespace ostrel::config {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

#if defined(_WIN32)
constexpr char kSystem[] = "windows";
constexpr char kVariable[] = "USERPROFILE";
#elif defined(__APPLE__)
constexpr char kSystem[] = "darwin";
constexpr char kVariable[] = "HOME";
#elif defined(__linux__)
constexpr char kSystem[] = "linux";
constexpr char kVariable[] = "HOME";
#else
constexpr char kSystem[] = "other";
constexpr char kVariable[] = "HOME";
#endif

// Creates `dir` and its missing parents with mode 0700 (the directory holds the remembered
// sign-in, so it is not opened to other users).
void makeDirs(const std::string& dir) {
  // Stats each prefix ending at a "/" and creates the missing ones. For "/home/u/.Calvex/" it
  // tries "/home", "/home/u", "/home/u/.Calvex" and then the whole string. The first mkdir failure
  // ends the walk silently.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) continue;
    if (::mkdir(part.c_str(), 0700) != 0) return;
  }
}

}  // namespace

std::string HomeDirFor(std::string_view system, std::string_view envValue) {
  std::string sys = lower(system);
  if (sys == "windows") {
    std::string dir(envValue);
    for (char& c : dir) {
      if (c == '\\') c = '/';
    }
    return dir + "/AppData/Local/.Calvex/";
  }
  if (sys == "linux" || sys == "darwin") return std::string(envValue) + "/.Calvex/";
  return "/etc/.Calvex/";
}

std::string HomeDir() {
  const char* value = std::getenv(kVariable);
  std::string dir = HomeDirFor(kSystem, value ? value : "");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) makeDirs(dir);
  return dir;
}

}  // namespace ostrel::config
